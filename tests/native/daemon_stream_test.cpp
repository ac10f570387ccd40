// The stream relay against the stand-in's WebSocket: Frames on the page's channel, every close code,
// the one reopen on a changed token, sends and closes racing the stream thread, and closing all streams.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <latch>
#include <set>
#include <thread>

#include "daemon/engine.h"
#include "daemon/relay.h"
#include "daemon/stream.h"
#include "shell/page_queue.h"
#include "support/daemon_relay_support.h"

namespace velmora {
namespace {

using testing_support::RecordingChannel;
using testing_support::RelayStandin;
using testing_support::Transport;

bool is_close(const nlohmann::json& m) { return m.value("kind", "") == "close"; }
bool is_open(const nlohmann::json& m) { return m.value("kind", "") == "open"; }

// Waits until the stand-in lists `n` authenticated streams (bounded).
bool wait_streams(const RelayStandin& standin, size_t n) {
    for (int i = 0; i < 800; ++i) {
        auto list = standin.control("GET", "/_control/streams");
        size_t authed = 0;
        for (const auto& s : list) authed += s.value("authed", false) ? 1 : 0;
        if (list.is_array() && authed == n && list.size() == n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// The final Frame, after checking it is the last message and comes exactly once.
nlohmann::json final_frame(const RecordingChannel& channel) {
    auto close = channel.wait_for(is_close);
    if (!close) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto all = channel.messages();
    EXPECT_TRUE(is_close(all.back()));
    EXPECT_EQ(std::count_if(all.begin(), all.end(), is_close), 1);
    return all.back();
}

class StreamRelay : public ::testing::TestWithParam<Transport> {};

INSTANTIATE_TEST_SUITE_P(Transports, StreamRelay, ::testing::ValuesIn(testing_support::kTransports),
                         testing_support::transport_name);

TEST_P(StreamRelay, RelaysTextAndBytesAndEndsWithTheDaemonsCloseCode) {
    RelayStandin standin(GetParam());
    ASSERT_TRUE(standin.ok()) << standin.error();
    auto engine = standin.engine();
    struct Case {
        std::string name;
        nlohmann::json close;
        int code;
    };
    const Case cases[] = {
        {"code 1000", {{"code", 1000}}, 1000},
        {"code 4000", {{"code", 4000}, {"reason", "bye"}}, 4000},
        {"no code", nlohmann::json::object(), 1005},
        {"dropped", {{"drop", true}}, 1006},
        {"4401 with the same token", {{"code", 4401}}, 4401},
    };
    for (const auto& c : cases) {
        auto channel = std::make_shared<RecordingChannel>();
        auto id = daemon::daemon_stream_open(engine, "/v1/events?since=0", channel);
        ASSERT_TRUE(id) << id.error();
        ASSERT_TRUE(wait_streams(standin, 1)) << c.name;
        ASSERT_TRUE(channel->wait_for([](const auto& m) { return m.value("kind", "") == "text"; })) << c.name;
        standin.control("POST", "/_control/streams/send", nlohmann::json{{"binary", "AP8Q"}});
        standin.control("POST", "/_control/streams/send", nlohmann::json{{"text", "caf\xC3\xA9 \"quoted\""}});
        ASSERT_TRUE(channel->wait_for([](const auto& m) { return m.value("data", "") == "caf\xC3\xA9 \"quoted\""; }))
            << c.name;
        standin.control("POST", "/_control/streams/close", c.close);
        auto last = final_frame(*channel);
        EXPECT_EQ(last, (nlohmann::json{{"kind", "close"}, {"code", c.code}})) << c.name;

        auto all = channel->messages();
        EXPECT_EQ(all.front(), (nlohmann::json{{"kind", "open"}})) << c.name;
        EXPECT_EQ(std::count_if(all.begin(), all.end(), is_open), 1) << c.name;
        // The greeting (liveness, status) comes as text, then the bytes as Base64, then the text as sent.
        std::vector<std::string> kinds;
        for (const auto& m : all) kinds.push_back(m["kind"]);
        EXPECT_EQ(kinds, (std::vector<std::string>{"open", "text", "text", "binary", "text", "close"})) << c.name;
        EXPECT_EQ(all[3]["data"], "AP8Q") << c.name;
        // The stream is gone from the table: a send now fails.
        EXPECT_EQ(engine.send_stream(*id, "x").error(), "no open stream " + std::to_string(*id)) << c.name;
        ASSERT_TRUE(wait_streams(standin, 0)) << c.name;
    }
    // Every stream sent its token, and only the token, as its first message.
    for (const auto& entry : standin.log())
        if (entry.value("upgrade", false)) {
            EXPECT_EQ(entry["token"], "current");
        }
}

TEST_P(StreamRelay, A4401WithAChangedTokenReconnectsOnceWithoutASecondOpen) {
    RelayStandin standin(GetParam());
    ASSERT_TRUE(standin.ok()) << standin.error();
    auto engine = standin.engine();
    auto channel = std::make_shared<RecordingChannel>();
    auto id = daemon::daemon_stream_open(engine, "/v1/events", channel);
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(wait_streams(standin, 1));
    int before = standin.refreshes();
    standin.control("POST", "/_control/rotate-token");
    standin.control("POST", "/_control/streams/close", nlohmann::json{{"code", 4401}});
    // The second connection authenticates with the new token; its own close code is the final one. The old
    // stream can still be listed for a moment after its close, so wait for the second connection's token.
    auto upgrades = [&] {
        size_t n = 0;
        for (const auto& entry : standin.log()) n += entry.value("upgrade", false) ? 1 : 0;
        return n;
    };
    for (int i = 0; i < 800 && upgrades() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_EQ(upgrades(), 2u);
    ASSERT_TRUE(wait_streams(standin, 1));
    EXPECT_EQ(standin.refreshes(), before + 1);
    // The relay takes the reopened stream for sends once its own side of the reopen is done.
    bool sent = false;
    for (int i = 0; i < 400 && !sent; ++i) {
        sent = engine.send_stream(*id, "after reopen").has_value();
        if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(sent);
    standin.control("POST", "/_control/streams/close", nlohmann::json{{"code", 4401}});
    auto last = final_frame(*channel);
    EXPECT_EQ(last["code"], 4401);  // a second 4401 is final
    auto all = channel->messages();
    EXPECT_EQ(std::count_if(all.begin(), all.end(), is_open), 1);
    std::vector<std::string> tokens;
    for (const auto& entry : standin.log())
        if (entry.value("upgrade", false)) tokens.push_back(entry.value("token", ""));
    // Each connection authenticated with the token that was current when it connected.
    EXPECT_EQ(tokens, (std::vector<std::string>{"current", "current"}));
}

TEST_P(StreamRelay, HandshakeRefusalsAndMissingDaemonsEndWithOnlyAClose) {
    RelayStandin standin(GetParam());
    ASSERT_TRUE(standin.ok()) << standin.error();
    auto engine = standin.engine();
    struct Case {
        std::string name;
        nlohmann::json rule;
        int code;
    };
    const Case cases[] = {
        {"403", {{"mode", "refuse"}}, 1008},
        {"404", {{"mode", "refuse"}, {"status", 404}}, 1006},
        {"closed at the handshake", {{"mode", "close"}}, 1006},
        {"token rejected, token unchanged", {{"mode", "reject_token"}}, 4401},
    };
    for (const auto& c : cases) {
        standin.control("DELETE", "/_control/rules");
        auto rule = c.rule;
        rule["path"] = "/v1/events";
        standin.rule(rule);
        auto channel = std::make_shared<RecordingChannel>();
        ASSERT_TRUE(daemon::daemon_stream_open(engine, "/v1/events", channel));
        auto last = final_frame(*channel);
        EXPECT_EQ(last["code"], c.code) << c.name;
        auto all = channel->messages();
        if (c.code != 4401) EXPECT_EQ(all.size(), 1u) << c.name;
    }
    // No daemon at all: the refresh's text stays on the native side.
    daemon::Engine none([]() -> std::expected<daemon::DaemonInfo, std::string> {
        return std::unexpected(std::string("engine starting: not yet"));
    });
    auto channel = std::make_shared<RecordingChannel>();
    ASSERT_TRUE(daemon::daemon_stream_open(none, "/v1/events", channel));
    EXPECT_EQ(final_frame(*channel), (nlohmann::json{{"kind", "close"}, {"code", 1006}}));
    EXPECT_EQ(channel->messages().size(), 1u);
}

TEST(StreamRelayIds, RoutesAreCheckedBeforeAnIdIsUsedAndUnknownIdsAreHarmless) {
    std::latch release(1);
    daemon::Engine engine([&release]() -> std::expected<daemon::DaemonInfo, std::string> {
        release.wait();  // every stream stays "connecting" until the test lets it go
        return std::unexpected(std::string("no daemon"));
    });
    auto channel = std::make_shared<RecordingChannel>();
    EXPECT_EQ(daemon::daemon_stream_open(engine, "/events", channel).error(), "not a daemon route: \"/events\"");
    EXPECT_EQ(daemon::daemon_stream_open(engine, "/v1/events", channel), 0u);
    EXPECT_EQ(daemon::daemon_stream_open(engine, "/v1/x y", channel).error(), "not a daemon route: \"/v1/x y\"");
    auto second = std::make_shared<RecordingChannel>();
    EXPECT_EQ(daemon::daemon_stream_open(engine, "/v1/events", second), 1u);
    // Still connecting: no WebSocket yet.
    EXPECT_EQ(engine.send_stream(0, "hello").error(), "no open stream 0");
    EXPECT_EQ(daemon::daemon_stream_send(engine, 7, "hello").error(), "no open stream 7");
    daemon::daemon_stream_close(engine, 42);  // never given: nothing happens
    daemon::daemon_stream_close(engine, 0);
    release.count_down();
    EXPECT_EQ(final_frame(*channel)["code"], 1006);
    EXPECT_EQ(final_frame(*second)["code"], 1006);
}

TEST(StreamRelayRaces, SendsRacingACloseNeverCrashAndTheCloseComesOnceAndLast) {
    RelayStandin standin(Transport::unix_socket);
    ASSERT_TRUE(standin.ok()) << standin.error();
    auto engine = standin.engine();
    for (int round = 0; round < 5; ++round) {
        auto channel = std::make_shared<RecordingChannel>();
        auto id = daemon::daemon_stream_open(engine, "/v1/events", channel);
        ASSERT_TRUE(id);
        ASSERT_TRUE(channel->wait_for(is_open));
        std::atomic<bool> stop = false;
        std::atomic<int> sent = 0, refused = 0, failed = 0;
        std::mutex texts_mutex;
        std::set<std::string> texts;
        std::vector<std::thread> senders;
        for (int t = 0; t < 4; ++t)
            senders.emplace_back([&] {
                while (!stop) {
                    auto r = engine.send_stream(*id, "ping");
                    if (r) ++sent;
                    else if (r.error() == "no open stream " + std::to_string(*id)) ++refused;
                    else if (r.error().starts_with("the velmora daemon: ")) {
                        ++failed;
                        std::lock_guard<std::mutex> l(texts_mutex);
                        texts.insert(r.error());
                    }
                    else ADD_FAILURE() << r.error();
                    if (!r) std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
        // A send waits for the stream thread's current read (up to 40 ms): close once some went through.
        for (int i = 0; i < 2000 && sent < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 10));
        daemon::daemon_stream_close(engine, *id);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop = true;
        for (auto& s : senders) s.join();
        EXPECT_GT(sent.load(), 0) << "refused " << refused << ", failed " << failed << ", round " << round << ": " << (texts.empty() ? "" : *texts.begin()) << " "
                                  << nlohmann::json(channel->messages()).dump();
        EXPECT_GT(refused.load(), 0);
        EXPECT_EQ(final_frame(*channel)["code"], 1006);
    }
    EXPECT_TRUE(wait_streams(standin, 0));
}

TEST(StreamRelayPageLoad, ClosingAllStreamsEndsEveryOneWith1006) {
    RelayStandin standin(Transport::unix_socket);
    ASSERT_TRUE(standin.ok()) << standin.error();
    auto engine = standin.engine();
    std::vector<std::shared_ptr<RecordingChannel>> channels;
    for (int i = 0; i < 3; ++i) {
        channels.push_back(std::make_shared<RecordingChannel>());
        ASSERT_TRUE(daemon::daemon_stream_open(engine, "/v1/events", channels.back()));
    }
    ASSERT_TRUE(wait_streams(standin, 3));
    daemon::Engine clone = engine;  // the page-load hook holds the managed Engine, a clone shares its table
    clone.close_all_streams();
    for (auto& channel : channels) EXPECT_EQ(final_frame(*channel), (nlohmann::json{{"kind", "close"}, {"code", 1006}}));
    EXPECT_TRUE(wait_streams(standin, 0));
    for (std::uint32_t id = 0; id < 3; ++id) EXPECT_EQ(engine.send_stream(id, "x").error(), "no open stream " + std::to_string(id));
}

TEST(StreamRelaySend, APagesSendReachesTheDaemonAfterTheToken) {
    RelayStandin standin(Transport::tcp);
    ASSERT_TRUE(standin.ok()) << standin.error();
    auto engine = standin.engine();
    auto channel = std::make_shared<RecordingChannel>();
    auto id = daemon::daemon_stream_open(engine, "/v1/events", channel);
    ASSERT_TRUE(id);
    ASSERT_TRUE(wait_streams(standin, 1));
    ASSERT_TRUE(engine.send_stream(*id, "{\"type\":\"hello\"}"));
    ASSERT_TRUE(daemon::daemon_stream_send(engine, *id, std::string(70000, 'x')));
    nlohmann::json received;
    for (int i = 0; i < 400; ++i) {
        auto list = standin.control("GET", "/_control/streams");
        if (list.size() == 1 && list[0]["received"].size() == 2) {
            received = list[0]["received"];
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], (nlohmann::json{{"text", "{\"type\":\"hello\"}"}}));
    EXPECT_EQ(received[1]["text"].get<std::string>().size(), 70000u);
    daemon::daemon_stream_close(engine, *id);
    EXPECT_EQ(final_frame(*channel)["code"], 1006);
}

// Messages in fragments, with a ping between them and a character cut by a fragment's end, come out
// whole and in order wherever the reads cut the bytes; a text that is not UTF-8 fails the stream and
// reaches nobody.
TEST(StreamWebSocket, FragmentedMessagesComeWholeAndTextMustBeUtf8WhereverTheReadsCutThem) {
    using Outcome = daemon::WebSocket::Outcome;
    // A frame as a daemon sends it: unmasked, with the length in 7, 16 or 64 bits.
    auto frame = [](unsigned char first, std::string_view payload) {
        std::string out(1, static_cast<char>(first));
        size_t n = payload.size();
        if (n < 126) {
            out += static_cast<char>(n);
        } else if (n < 65536) {
            out += static_cast<char>(126);
            for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
        } else {
            out += static_cast<char>(127);
            for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
        }
        return out + std::string(payload);
    };
    const std::string medium = std::string(200, 'm') + "\xE2\x82\xAC";
    const std::string large = std::string(70000, 'l') + "\xC3\xA9";
    const std::string close = frame(0x88, std::string("\x03\xe8", 2));
    struct Case {
        std::string name;
        std::string bytes;
        std::vector<std::pair<std::string, bool>> messages;
        Outcome outcome;
        uint16_t code;
    };
    const Case cases[] = {
        {"fragments and a ping",
         frame(0x01, "caf\xC3") + frame(0x00, "\xA9 ") + frame(0x89, "") + frame(0x80, "end") +
             frame(0x82, std::string("\x00\xff\x10", 3)) + frame(0x81, "") + close,
         {{"caf\xC3\xA9 end", false}, {std::string("\x00\xff\x10", 3), true}, {"", false}},
         Outcome::closed,
         1000},
        {"a text that is not UTF-8", frame(0x81, "ok") + frame(0x01, "b\xff") + frame(0x80, "x") + close,
         {{"ok", false}},
         Outcome::failed,
         0},
        {"a text cut inside its last character", frame(0x81, "ok") + frame(0x81, "b\xC3") + close,
         {{"ok", false}},
         Outcome::failed,
         0},
        {"longer lengths", frame(0x81, medium) + frame(0x02, large) + frame(0x80, medium) + frame(0x81, large) + close,
         {{medium, false}, {large + medium, true}, {large, false}},
         Outcome::closed,
         1000},
    };
    for (const auto& c : cases) {
        // Every cut within the first frames and around the ends; long frames are not cut byte by byte.
        std::vector<size_t> cuts;
        for (size_t cut = 0; cut <= c.bytes.size(); ++cut)
            if (cut < 300 || cut + 300 > c.bytes.size() || cut % 4099 == 0) cuts.push_back(cut);
        for (size_t cut : cuts) {
            int fds[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            std::string later = c.bytes.substr(cut);
            ASSERT_EQ(::send(fds[1], later.data(), later.size(), MSG_NOSIGNAL), static_cast<ssize_t>(later.size()));
            ::shutdown(fds[1], SHUT_WR);
            daemon::WebSocket ws(daemon::Conn(fds[0]), c.bytes.substr(0, cut));
            std::vector<std::pair<std::string, bool>> got;
            daemon::WebSocket::ReadResult r;
            // One read of the connection per pass: enough passes for every byte.
            for (int pass = 0; pass < 1000; ++pass) {
                r = ws.read([&](std::string_view data, bool binary) { got.emplace_back(std::string(data), binary); });
                if (r.outcome == Outcome::closed || r.outcome == Outcome::failed) break;
            }
            EXPECT_EQ(got, c.messages) << c.name << ", cut at " << cut;
            EXPECT_EQ(r.outcome, c.outcome) << c.name << ", cut at " << cut;
            EXPECT_EQ(r.code, c.code) << c.name << ", cut at " << cut;
            ::close(fds[1]);
        }
    }
}

// What the page reads from a text frame is the engine's text, character for character: escapes of every
// kind, long runs without any, multi-byte characters on every side of them, and bytes that are not UTF-8
// replaced as the JSON library replaces them.
TEST(StreamFrames, TextFramesCarryTheTextExactlyAsTheJsonLibraryWritesIt) {
    std::string every_control;
    for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
    const std::string texts[] = {
        "",
        "plain",
        "{\"type\":\"event\",\"path\":\"C:\\\\dir\"}",
        every_control + "\x7f/",
        std::string(1000, 'x') + "\"" + std::string(7, 'y') + "\\" + std::string(9, 'z'),
        "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n\xC3\xA9abcdefgh\"",
        std::string("nul\0inside", 11),
        "bad \xff\xfe here \xC3",
    };
    for (const auto& text : texts) {
        for (size_t shift = 0; shift < 8; ++shift) {
            // The same text at every place within an eight-byte word.
            std::string shifted = std::string(shift, 'p') + text;
            std::string expected = R"({"kind":"text","data":)" +
                                   nlohmann::json(shifted).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
            EXPECT_EQ(daemon::text_frame(shifted), expected) << daemon::quoted(shifted);
            EXPECT_EQ(daemon::Frame::text(shifted).dump(), expected) << daemon::quoted(shifted);
        }
    }
}

// A page's channel over the real page queue, read by a page of the test's own that runs each batch only
// when `reading` lets it: a page that is behind, then one that catches up.
class QueuedPage : public shell::Channel {
public:
    QueuedPage() : reader_([this] { read(); }) {}
    ~QueuedPage() override {
        {
            std::lock_guard<std::mutex> l(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        queue_.reset();
        reader_.join();
    }
    void send_raw(std::string json) override {
        if (queue_.push(generation_, 1, std::move(json), true)) {
            std::lock_guard<std::mutex> l(mutex_);
            ++due_;
        }
        changed_.notify_all();
    }
    void read_on() {
        {
            std::lock_guard<std::mutex> l(mutex_);
            reading_ = true;
        }
        changed_.notify_all();
    }
    // Waits (bounded) until the page has run `n` messages; all of them, parsed.
    std::vector<nlohmann::json> wait_count(size_t n) {
        std::unique_lock<std::mutex> l(mutex_);
        changed_.wait_for(l, std::chrono::seconds(120), [&] { return received_.size() >= n; });
        return received_;
    }
    size_t peak_bytes() const { return queue_.peak_bytes(); }

private:
    void read() {
        std::unique_lock<std::mutex> l(mutex_);
        while (true) {
            changed_.wait(l, [&] { return done_ || (reading_ && due_ > 0); });
            if (done_) return;
            --due_;
            l.unlock();
            auto batch = queue_.take();
            std::vector<nlohmann::json> parsed;
            for (const auto& [id, json] : batch.messages) parsed.push_back(nlohmann::json::parse(json));
            bool more = queue_.delivered(batch);
            l.lock();
            received_.insert(received_.end(), parsed.begin(), parsed.end());
            if (more) ++due_;
            changed_.notify_all();
        }
    }

    shell::PageQueue queue_;
    const uint64_t generation_ = queue_.generation();
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t due_ = 0;
    bool reading_ = false;
    bool done_ = false;
    std::vector<nlohmann::json> received_;
    std::thread reader_;
};

TEST(StreamRelayPushBack, APageThatIsBehindHoldsTheStreamWithinTheBoundAndLosesNothing) {
    RelayStandin standin(Transport::unix_socket, {{"VELMORA_STANDIN_GREETING", "0"}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    auto engine = standin.engine();
    auto page = std::make_shared<QueuedPage>();
    auto id = daemon::daemon_stream_open(engine, "/v1/events", page);
    ASSERT_TRUE(id);
    ASSERT_TRUE(wait_streams(standin, 1));
    // Three times the bound, numbered, while the page reads nothing.
    const size_t count = 3 * shell::PageQueue::kBoundBytes / 65536;
    for (size_t i = 0; i < count; ++i)
        standin.control("POST", "/_control/streams/send", nlohmann::json{{"text", std::to_string(i) + std::string(65530, 'x')}});
    // While the page is behind, a send from the page still reaches the daemon.
    ASSERT_TRUE(daemon::daemon_stream_send(engine, *id, "while behind"));
    nlohmann::json received;
    for (int i = 0; i < 800 && received.empty(); ++i) {
        auto list = standin.control("GET", "/_control/streams");
        if (list.size() == 1 && !list[0]["received"].empty()) received = list[0]["received"];
        else std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(received, (nlohmann::json::array({{{"text", "while behind"}}})));
    page->read_on();
    auto messages = page->wait_count(count + 1);  // "open" first
    ASSERT_EQ(messages.size(), count + 1);
    EXPECT_EQ(messages[0]["kind"], "open");
    for (size_t i = 0; i < count; ++i) {
        const auto& m = messages[i + 1];
        ASSERT_EQ(m["kind"], "text") << i;
        ASSERT_EQ(m["data"].get<std::string>(), std::to_string(i) + std::string(65530, 'x')) << i;
    }
    EXPECT_LE(page->peak_bytes(), shell::PageQueue::kBoundBytes);
    daemon::daemon_stream_close(engine, *id);
}

}  // namespace
}  // namespace velmora
