#pragma once
// The guided installer: runs the install script in a pseudo-terminal, keeps its most recent output and
// hands it to the page's terminal. One run at a time; a run that has ended stays for replay until the
// next start.
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"
#include "util/lock.h"
#include "setup/spawn.h"

namespace velmora::setup {

// Input for the run's terminal, from the commands to the writer thread. Unbounded; the writer sees the
// end once every sender is gone and the queue is drained.
class InputQueue {
public:
    // False when the writer has stopped.
    bool send(std::string chunk);
    // The next chunk, or none once no sender is left and nothing is queued.
    std::optional<std::string> receive();
    void close_sending();
    void close_receiving();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> chunks_;
    bool senders_gone_ = false;
    bool receiver_gone_ = false;
};

// The sending end: closes the queue for sending when it goes.
class InputSender {
public:
    explicit InputSender(std::shared_ptr<InputQueue> queue) : queue_(std::move(queue)) {}
    InputSender(InputSender&& other) noexcept = default;
    InputSender& operator=(InputSender&& other) noexcept;
    ~InputSender();
    bool send(std::string chunk) { return queue_ && queue_->send(std::move(chunk)); }

private:
    std::shared_ptr<InputQueue> queue_;
};

// One message to the page: {"kind":"data","data":Base64} or {"kind":"exit","code":n}.
using Listener = std::function<void(const util::Json&)>;

util::Json data_event(std::string_view bytes);
util::Json exit_event(int32_t code);

// Output kept for a page that attaches late.
inline constexpr size_t kKeptOutput = 1024 * 1024;

// One install run; lives under its own lock.
struct Run {
    Run() = default;
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run();

    std::optional<InputSender> input;  // present while the run goes on
    std::string output;                // at most the last kKeptOutput bytes
    std::optional<int32_t> exit_code;  // present once the run has ended
    Listener listener;
    int master = -1;                   // the terminal's master side, kept for size changes

    // Appends a chunk, dropping the oldest bytes past the limit.
    void keep(std::string_view chunk);
};

using RunLock = util::Poisonable<Run>;
using RunPtr = std::shared_ptr<RunLock>;

class Installer {
public:
    // Starts `command` in a new 80 x 24 terminal, unless a run is still going on.
    std::expected<void, std::string> start(const TerminalCommand& command);
    // A share of the current run.
    std::expected<RunPtr, std::string> current();

private:
    util::Poisonable<RunPtr> current_;
};

// The install script, with the build's uv installer address and digest filled in.
std::string install_script();
// The same script for any address and digest.
std::string render_install_script(std::string_view uv_installer_url, std::string_view uv_installer_sha256);

// The install command: /bin/sh -c with the script, PATH the tool PATH, TERM "xterm-256color".
std::expected<TerminalCommand, std::string> install_here();

// The commands' bodies, so that tests run them without a page.
std::expected<void, std::string> attach(Installer& installer, Listener listener);
std::expected<void, std::string> write(Installer& installer, std::string_view data);
std::expected<void, std::string> resize(Installer& installer, uint16_t cols, uint16_t rows);

}  // namespace velmora::setup
