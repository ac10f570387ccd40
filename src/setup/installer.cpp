/*
 * Runs an install in a pseudo-terminal with two detached threads: one drains the input queue into
 * the terminal, the other stores output, passes it to the listener and finally reaps the child.
 * The page's calls reach the run through Installer::current and then take the run's own lock,
 * which the reader also holds while it stores and delivers. A recorded exit code is what lets the
 * next start go ahead. Where both locks are held, the installer's is taken before the run's.
 */
#include "setup/installer.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "setup/spawn.h"
#include "util/base64.h"
#include "util/process.h"

namespace velmora::setup {
namespace {

constexpr uint16_t kStartCols = 80;
constexpr uint16_t kStartRows = 24;
constexpr size_t kReadChunk = 8192;

// Ends a child that will have no reader, and reaps it.
void end_child(pid_t pid) {
    ::kill(pid, SIGKILL);
    util::wait_exit_code(pid);
}

// A terminal may accept only part of a chunk: if 4 of 10 bytes are written, the loop goes round
// again with the other 6.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Owns `fd` and closes it at the end. The catch is needed because an exception leaving a detached
// thread would terminate the process.
void writer_thread(std::shared_ptr<InputQueue> queue, int fd) {
    try {
        while (auto chunk = queue->receive()) {
            if (!write_all(fd, *chunk)) break;
        }
    } catch (...) {
    }
    // From here send returns false, so input no longer piles up in an unbounded queue that nobody
    // reads.
    queue->close_receiving();
    ::close(fd);
}

void reader_thread(RunPtr run, int fd, pid_t child) {
    try {
        std::string buffer(kReadChunk, '\0');
        while (true) {
            ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // end of file, or EIO once the last slave descriptor has closed
            std::string_view chunk(buffer.data(), static_cast<size_t>(n));
            // Storing and delivering share one lock, so a page attaching meanwhile gets this chunk
            // either in the replay or live, never twice. The listener therefore runs with the run
            // locked.
            auto guard = run->lock();
            if (!guard) break;
            (*guard)->keep(chunk);
            if ((*guard)->listener) (*guard)->listener(data_event(chunk));
        }
    } catch (...) {
    }
    ::close(fd);
    // Waits without holding the run's lock, so attach, write and resize are not blocked while the
    // child is still exiting.
    int code = util::wait_exit_code(child);
    try {
        // Recording the code and reporting it form one step for attach. Dropping the input sender
        // closes the queue, which lets the writer thread finish.
        auto guard = run->lock();
        if (!guard) return;  // a failed task left the run: it never counts as ended
        (*guard)->exit_code = code;
        (*guard)->input.reset();
        if ((*guard)->listener) (*guard)->listener(exit_event(code));
    } catch (...) {
    }
}

}  // namespace

bool InputQueue::send(std::string chunk) {
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (receiver_gone_) return false;
        chunks_.push_back(std::move(chunk));
    }
    ready_.notify_one();
    return true;
}

std::optional<std::string> InputQueue::receive() {
    std::unique_lock<std::mutex> l(mutex_);
    // The condition is tested before sleeping, so a chunk or a close that came earlier is not
    // missed.
    ready_.wait(l, [&] { return !chunks_.empty() || senders_gone_; });
    // Chunks are checked before the closed flag counts: with two queued at closing, both are still
    // returned, then none.
    if (chunks_.empty()) return std::nullopt;
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    return chunk;
}

void InputQueue::close_sending() {
    {
        std::lock_guard<std::mutex> l(mutex_);
        senders_gone_ = true;
    }
    ready_.notify_all();
}

void InputQueue::close_receiving() {
    std::lock_guard<std::mutex> l(mutex_);
    receiver_gone_ = true;
    chunks_.clear();
}

InputSender& InputSender::operator=(InputSender&& other) noexcept {
    if (this != &other) {
        // The replaced queue loses its sender here; without the close its receiver would wait
        // forever.
        if (queue_) queue_->close_sending();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

InputSender::~InputSender() {
    if (queue_) queue_->close_sending();
}

util::Json data_event(std::string_view bytes) {
    util::Json event = util::Json::object();
    event["kind"] = "data";
    // Output is raw bytes, and a read can split a UTF-8 character, so Base64 keeps the JSON valid.
    event["data"] = util::base64(bytes);
    return event;
}

util::Json exit_event(int32_t code) {
    util::Json event = util::Json::object();
    event["kind"] = "exit";
    event["code"] = code;
    return event;
}

Run::~Run() {
    if (master >= 0) ::close(master);
}

void Run::keep(std::string_view chunk) {
    // Handling large chunks here also guarantees that the erase below never asks for more than
    // `output` holds.
    if (chunk.size() >= kKeptOutput) {
        output.assign(chunk.substr(chunk.size() - kKeptOutput));
        return;
    }
    size_t total = output.size() + chunk.size();
    // With 1,048,000 bytes kept and 8,192 arriving, the total is 1,056,192, so the oldest 7,616 go
    // and exactly 1,048,576 remain.
    if (total > kKeptOutput) output.erase(0, total - kKeptOutput);
    output.append(chunk);
}

std::expected<void, std::string> Installer::start(const TerminalCommand& command) {
    // Held until start returns, so two simultaneous calls cannot both find no run going on.
    auto guard = current_.lock();
    if (!guard) return std::unexpected(guard.error());
    if (RunPtr& previous = **guard) {
        auto run = previous->lock();
        if (!run) return std::unexpected(run.error());
        if (!(*run)->exit_code) return std::unexpected(std::string("an install is already running"));
    }

    auto terminal = spawn_terminal_sized(command, kStartCols, kStartRows);
    if (!terminal) return std::unexpected("couldn't start the install: " + terminal.error().message());

    auto queue = std::make_shared<InputQueue>();
    try {
        std::thread(writer_thread, queue, terminal->writer.get()).detach();
        // Released only once the thread exists; if creating it throws, `terminal` still owns the
        // descriptor and closes it.
        terminal->writer.release();  // the writer thread closes it
    } catch (const std::system_error& e) {
        end_child(terminal->pid);
        return std::unexpected("couldn't start the install: " + e.code().message());
    }

    auto run = std::make_shared<RunLock>();
    {
        auto fresh = run->lock_anyway();
        fresh->input.emplace(queue);
        fresh->master = terminal->master.release();
    }
    **guard = run;

    // The run is already the current one at this point, so a failure below must mark it ended as
    // well as report the error.
    try {
        std::thread(reader_thread, run, terminal->reader.get(), terminal->pid).detach();
        terminal->reader.release();  // the reader thread closes it
    } catch (const std::system_error& e) {
        // Nobody would ever read or reap this run: end it here, so that the next start is not refused.
        end_child(terminal->pid);
        auto ended = run->lock_anyway();
        ended->exit_code = -1;
        ended->input.reset();
        return std::unexpected("couldn't start the install: " + e.code().message());
    }
    return {};
}

std::expected<RunPtr, std::string> Installer::current() {
    auto guard = current_.lock();
    if (!guard) return std::unexpected(guard.error());
    if (!**guard) return std::unexpected(std::string("no install has started"));
    // The caller's share keeps the run alive even if a later start replaces it.
    return **guard;
}

std::expected<void, std::string> attach(Installer& installer, Listener listener) {
    auto run = installer.current();
    if (!run) return std::unexpected(run.error());
    auto guard = (*run)->lock();
    if (!guard) return std::unexpected(guard.error());
    // Replay, exit event and registration happen under one lock, in that order, so the new
    // listener sees old output before new. It replaces any earlier listener.
    if (!(*guard)->output.empty()) listener(data_event((*guard)->output));
    if ((*guard)->exit_code) listener(exit_event(*(*guard)->exit_code));
    (*guard)->listener = std::move(listener);
    return {};
}

std::expected<void, std::string> write(Installer& installer, std::string_view data) {
    auto run = installer.current();
    if (!run) return std::unexpected(run.error());
    auto guard = (*run)->lock();
    if (!guard) return std::unexpected(guard.error());
    // After the run has ended there is no input, and the data is dropped while the call still
    // succeeds.
    if ((*guard)->input) (*guard)->input->send(std::string(data));  // a stopped writer drops it
    return {};
}

std::expected<void, std::string> resize(Installer& installer, uint16_t cols, uint16_t rows) {
    auto run = installer.current();
    if (!run) return std::unexpected(run.error());
    auto guard = (*run)->lock();
    if (!guard) return std::unexpected(guard.error());
    // winsize takes rows before columns, the reverse of this function's parameters.
    winsize ws{rows, cols, 0, 0};
    if (::ioctl((*guard)->master, TIOCSWINSZ, &ws) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

}  // namespace velmora::setup
