#pragma once
// Shared by the benchmark programs: an application handle without a window, a stand-in daemon in a
// temporary engine home (ended by its pid), and small statistics.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/http.h"
#include "daemon/info.h"
#include "shell/app.h"
#include "shell/config.h"
#include "util/process.h"
#include "support/daemon_relay_support.h"
#include "support/standin.h"
#include "support/test_app.h"
#include "util/text.h"

namespace bench {

class App : public shell::App {
public:
    App() : shell::App(shell::build_context()) {}
    void emit(const std::string&, const util::Json&) override {}
    void notify(const std::string&, const std::string&) override {}
    std::expected<void, std::string> clipboard_write(const std::string&) override { return {}; }
    std::expected<std::string, std::string> clipboard_read() override { return std::string(); }
    std::expected<void, std::string> tray_set(const std::string&, std::optional<std::string>,
                                              std::optional<std::string>) override {
        return {};
    }
    void restart() override {}
    void show_window(const std::string&) override {}
    std::filesystem::path data_dir() const override { return "/tmp"; }
    shell::ChannelPtr channel(uint32_t id) override {
        std::lock_guard<std::mutex> l(mutex_);
        return id < channels_.size() ? channels_[id] : nullptr;
    }
    void dispatch(std::function<void()> work) override { work(); }
    uint32_t add_channel(shell::ChannelPtr channel) {
        std::lock_guard<std::mutex> l(mutex_);
        channels_.push_back(std::move(channel));
        return static_cast<uint32_t>(channels_.size() - 1);
    }

private:
    std::mutex mutex_;
    std::vector<shell::ChannelPtr> channels_;
};

// A stand-in daemon with the control routes on, in a fresh home that VELMORA_HOME names: the tests' own
// launcher, ended by its pid.
class Standin {
public:
    Standin() {
        ::setenv("VELMORA_HOME", home_.path().c_str(), 1);
        auto started = testing_support::StandinDaemon::start(
            home_.path(), {{"VELMORA_STANDIN_CONTROL", "1"}, {"VELMORA_STANDIN_GREETING", "0"},
                           {"VELMORA_STANDIN_IDLE_MS", "120000"}});
        if (!started) {
            std::fprintf(stderr, "%s\n", started.error().c_str());
            std::exit(1);
        }
        daemon_.emplace(std::move(*started));
        auto info = testing_support::read_daemon_json(home_.path());
        if (!info) {
            std::fprintf(stderr, "%s\n", info.error().c_str());
            std::exit(1);
        }
        info_ = *info;
    }
    const velmora::daemon::DaemonInfo& info() const { return info_; }

    // One control call (or any request) straight on the socket.
    std::string call(const std::string& method, const std::string& path, const std::string& body = {}) const {
        auto conn = velmora::daemon::Conn::connect(info_);
        if (!conn) return {};
        (void)conn->write_all(velmora::daemon::request_head(method, path, info_.token, body.size()) + body);
        auto reply = velmora::daemon::read_reply(*conn);
        return reply ? reply->body : std::string();
    }

private:
    testing_support::TempDir home_;  // declared first: removed only after the daemon has ended
    std::optional<testing_support::StandinDaemon> daemon_;
    velmora::daemon::DaemonInfo info_;
};

inline double median_ms(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
inline double percentile_ms(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}
// The process's memory from /proc/self/status ("VmRSS", "VmHWM"), in MiB.
inline double memory_mib(const char* field) {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    double kib = 0;
    size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, status))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') kib = std::atof(line + n + 1);
    std::fclose(status);
    return kib / 1024.0;
}
// Starts a new peak: VmHWM falls back to the present VmRSS.
inline void reset_peak_memory() {
    if (FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", refs);
        std::fclose(refs);
    }
}

inline double since_ms(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace bench
