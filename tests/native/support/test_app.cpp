/*
 * Lets component tests run commands without a window and then look at what the application would
 * have shown or sent. call_command hands a command to a table and blocks on a promise until the
 * answer arrives, while TestApp keeps the outward effects in one record behind its mutex. A
 * channel from make_channel is shared between the test and the application's map, so a command
 * looks up by id the same object the test reads. Waiting for messages goes through a condition
 * variable, because commands may send from other threads.
 */
#include "support/test_app.h"

#include <stdlib.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "lib.h"
#include "shell/config.h"

namespace testing_support {

// The lock ends before the waiters are woken, so they don't wake only to block on the mutex.
void RecordingChannel::send_raw(std::string json) {
    {
        std::lock_guard<std::mutex> l(mutex_);
        raw_.push_back(std::move(json));
    }
    changed_.notify_all();
}

std::vector<nlohmann::json> RecordingChannel::messages() const {
    std::lock_guard<std::mutex> l(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& r : raw_) out.push_back(nlohmann::json::parse(r));
    return out;
}

// `match` runs with the channel's mutex held, so it must not call back into this channel: the
// mutex isn't recursive.
std::optional<nlohmann::json> RecordingChannel::wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                                         std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> l(mutex_);
    // Kept across waits, so a message is parsed and matched once however often the thread wakes.
    size_t seen = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        for (; seen < raw_.size(); ++seen) {
            auto m = nlohmann::json::parse(raw_[seen]);
            if (match(m)) return m;
        }
        // A timeout ends the search only when no unread message is left: one that arrived right at
        // the deadline is still matched on another pass.
        if (changed_.wait_until(l, deadline) == std::cv_status::timeout && seen == raw_.size()) return std::nullopt;
    }
}

bool RecordingChannel::wait_count(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> l(mutex_);
    return changed_.wait_for(l, limit, [&] { return raw_.size() >= n; });
}

std::string RecordingChannel::data() const {
    std::string out;
    for (const auto& m : messages())
        if (m["kind"] == "data") out += decode_base64(m["data"].get<std::string>());
    return out;
}

TestApp::TestApp(std::filesystem::path data_dir) : shell::App(shell::build_context()), data_dir_(std::move(data_dir)) {}

TestApp::TestApp(shell::Config config, std::filesystem::path data_dir)
    : shell::App(std::move(config)), data_dir_(std::move(data_dir)) {}

void TestApp::emit(const std::string& name, const util::Json& payload) {
    std::lock_guard<std::mutex> l(mutex_);
    recorded_.events.emplace_back(name, payload.dump());
}

void TestApp::notify(const std::string& title, const std::string& body) {
    std::lock_guard<std::mutex> l(mutex_);
    recorded_.notifications.emplace_back(title, body);
}

std::expected<void, std::string> TestApp::clipboard_write(const std::string& text) {
    std::lock_guard<std::mutex> l(mutex_);
    recorded_.clipboard = text;
    return {};
}

std::expected<std::string, std::string> TestApp::clipboard_read() {
    std::lock_guard<std::mutex> l(mutex_);
    if (!recorded_.clipboard) return std::unexpected(std::string("the clipboard holds no text"));
    return *recorded_.clipboard;
}

std::expected<void, std::string> TestApp::tray_set(const std::string& id, std::optional<std::string> title,
                                                   std::optional<std::string> tooltip) {
    // Only this id exists here; another one is refused before the record is touched.
    if (id != "inbox") return std::unexpected("tray icon not found: " + id);
    std::lock_guard<std::mutex> l(mutex_);
    recorded_.tray_title = std::move(title);
    recorded_.tray_tooltip = std::move(tooltip);
    return {};
}

void TestApp::restart() {
    std::lock_guard<std::mutex> l(mutex_);
    ++recorded_.restarts;
}

shell::ChannelPtr TestApp::channel(uint32_t id) {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = channels_.find(id);
    if (it == channels_.end()) return nullptr;
    return it->second;
}

// Ids count up from 1 and are not reused within one TestApp. The map keeps a share of the channel,
// so it stays reachable by id even if the test drops its own pointer.
std::pair<uint32_t, std::shared_ptr<RecordingChannel>> TestApp::make_channel() {
    std::lock_guard<std::mutex> l(mutex_);
    auto c = std::make_shared<RecordingChannel>();
    uint32_t id = next_channel_++;
    channels_[id] = c;
    return {id, c};
}

shell::Result call_command(const shell::CommandTable& table, shell::App& app, const std::string& name,
                           const nlohmann::json& args) {
    // Shared: a command run as a task answers on its own thread, possibly after handle() returned.
    auto answer = std::make_shared<std::promise<shell::Result>>();
    auto future = answer->get_future();
    // The command must answer once only: a second set_value on the promise would throw.
    bool handled = table.handle(app, name, args, [answer](shell::Result r) { answer->set_value(std::move(r)); });
    if (!handled) {
        ADD_FAILURE() << "the command table has no " << name;
        return std::unexpected(std::string("not handled"));
    }
    // There is no time limit here, so a command that never answers blocks the test.
    return future.get();
}

shell::Result call_command(shell::App& app, const std::string& name, const nlohmann::json& args) {
    return call_command(velmora::command_table(), app, name, args);
}

std::string decode_base64(const std::string& text) {
    gsize n = 0;
    guchar* bytes = g_base64_decode(text.c_str(), &n);
    // The length comes from the decoder rather than from a terminator, so zero bytes inside the
    // data are kept.
    std::string out(reinterpret_cast<char*>(bytes), n);
    g_free(bytes);
    return out;
}

TempDir::TempDir() {
    std::string base = "/tmp/vt.XXXXXX";
    // mkdtemp writes the chosen name over the six X's, so it needs a writable buffer, and `base`
    // holds the path afterwards.
    char* made = ::mkdtemp(base.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path source_dir() { return VELMORA_SOURCE_DIR; }

}  // namespace testing_support
