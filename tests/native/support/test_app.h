#pragma once
// An application handle without a window, for component tests: channels record what they are sent,
// events and notifications are recorded, the clipboard is a string, dispatch runs work at once.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/commands.h"

namespace testing_support {

class RecordingChannel : public shell::Channel {
public:
    void send_raw(std::string json) override;
    // Every message so far, parsed.
    std::vector<nlohmann::json> messages() const;
    // Waits until a message satisfies `match` (or the time runs out); returns it.
    std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                           std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Waits until at least `n` messages arrived.
    bool wait_count(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // The bytes every data event ({"kind":"data","data":Base64}) carried so far, in order.
    std::string data() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> raw_;
};

class TestApp : public shell::App {
public:
    explicit TestApp(std::filesystem::path data_dir = {});
    // With a configuration of the test's own (version, update feed and keys).
    TestApp(shell::Config config, std::filesystem::path data_dir);

    void emit(const std::string& name, const util::Json& payload) override;
    void notify(const std::string& title, const std::string& body) override;
    std::expected<void, std::string> clipboard_write(const std::string& text) override;
    std::expected<std::string, std::string> clipboard_read() override;
    std::expected<void, std::string> tray_set(const std::string& id, std::optional<std::string> title,
                                              std::optional<std::string> tooltip) override;
    void restart() override;
    std::filesystem::path data_dir() const override { return data_dir_; }
    shell::ChannelPtr channel(uint32_t id) override;
    void show_window(const std::string& label) override {
        std::lock_guard<std::mutex> l(mutex_);
        recorded_.shown_windows.push_back(label);
    }
    void dispatch(std::function<void()> work) override { work(); }
    std::optional<WindowLook> window_look(const std::string& label) const override {
        std::lock_guard<std::mutex> l(mutex_);
        return label == "main" ? window_ : std::nullopt;
    }
    // The main window as window_look reports it (none: no window).
    void set_window(std::optional<WindowLook> look) {
        std::lock_guard<std::mutex> l(mutex_);
        window_ = look;
    }

    // A channel the test holds, registered under a fresh id for use as a command argument.
    std::pair<uint32_t, std::shared_ptr<RecordingChannel>> make_channel();

    struct Recorded {
        std::vector<std::pair<std::string, std::string>> events;          // name, payload JSON
        std::vector<std::pair<std::string, std::string>> notifications;   // title, body
        std::optional<std::string> clipboard;
        std::optional<std::string> tray_title, tray_tooltip;
        int restarts = 0;
        std::vector<std::string> shown_windows;
    };
    Recorded recorded() const {
        std::lock_guard<std::mutex> l(mutex_);
        return recorded_;
    }

private:
    mutable std::mutex mutex_;
    Recorded recorded_;
    std::filesystem::path data_dir_;
    std::optional<WindowLook> window_;
    uint32_t next_channel_ = 1;
    std::map<uint32_t, std::shared_ptr<RecordingChannel>> channels_;
};

// Calls `name` of `table` as the page does and waits for its answer. A name the table does not have fails
// the test and answers "not handled".
shell::Result call_command(const shell::CommandTable& table, shell::App& app, const std::string& name,
                           const nlohmann::json& args);
// The same with the application's own command table.
shell::Result call_command(shell::App& app, const std::string& name,
                           const nlohmann::json& args = nlohmann::json::object());

// Base64 as channel data events carry it, decoded by GLib rather than by the code under test.
std::string decode_base64(const std::string& text);

// A fresh, short temporary folder (Unix socket paths are limited to 108 bytes), removed at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The repository's root (for fixtures such as tests/standin/velmora).
std::filesystem::path source_dir();

}  // namespace testing_support
