#pragma once
// Starting the stand-in engine for real: as a daemon of a temporary engine home (the way another install
// or an earlier app run would have left it running), or as the engine in the application's resources.
// Every daemon a test starts is ended by that test, by its pid.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/info.h"

namespace testing_support {

using EnvKnobs = std::vector<std::pair<std::string, std::string>>;

// tests/standin/velmora.
std::filesystem::path standin_executable();

// Lays out an engine directory as the application's resources hold it (bin/velmora, BUILD,
// python/bin/python3), backed by the stand-in; returns its canonical path.
std::filesystem::path make_bundle(const std::filesystem::path& dir, const std::string& build);

// Ends `pid` (SIGTERM, then SIGKILL after `grace`) and waits until it is gone. Works for our own children
// (reaped here unless another waiter does it) and for processes we only know by id.
void end_process(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5));

// Whether a process with this id exists (a zombie counts as gone).
bool process_alive(pid_t pid);

// A stand-in daemon this test started itself. Ended (by pid) on destruction unless already ended.
class StandinDaemon {
public:
    // Runs `executable args...` with VELMORA_HOME=`home` and the knobs, standard error appended to
    // home/standin.log, and waits until home/daemon.json names its pid (unless `wait` is false).
    static std::expected<StandinDaemon, std::string> start(const std::filesystem::path& home, const EnvKnobs& knobs = {},
                                                           std::vector<std::string> args = {"daemon", "--idle-exit"},
                                                           std::optional<std::filesystem::path> executable = std::nullopt,
                                                           bool wait = true);
    StandinDaemon(StandinDaemon&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    StandinDaemon& operator=(StandinDaemon&&) = delete;
    ~StandinDaemon() { stop(); }

    pid_t pid() const { return pid_; }
    void stop() {
        if (pid_ > 0) end_process(std::exchange(pid_, -1));
    }

private:
    explicit StandinDaemon(pid_t pid) : pid_(pid) {}
    pid_t pid_;
};

// Waits until home/daemon.json names `pid` (or any pid, when none); false after `limit`.
bool wait_for_daemon_json(const std::filesystem::path& home, std::optional<pid_t> pid,
                          std::chrono::milliseconds limit = std::chrono::seconds(20));

// One request to a stand-in daemon's routes (its control routes among them) over its socket or port, by
// libcurl rather than by the client under test: the answer's status and body, or curl's error text.
struct StandinAnswer {
    long status = 0;
    std::string body;
};
std::expected<StandinAnswer, std::string> standin_request(const velmora::daemon::DaemonInfo& daemon,
                                                          const std::string& method, const std::string& path,
                                                          const std::optional<std::string>& body = std::nullopt);

// Sets environment variables for the lifetime of the guard, putting the old values back afterwards.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();
    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testing_support
