// The engine link against an engine that misbehaves on purpose: answers that trickle, heads and bodies
// and WebSocket messages that never end, odd close frames. Each exchange must end with a clear error, in
// bounded time and in bounded memory, whatever the engine does.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "daemon/engine.h"
#include "daemon/stream.h"
#include "support/hostile_daemon.h"
#include "support/test_app.h"

namespace velmora {
namespace {

using testing_support::HostileDaemon;
using testing_support::RecordingChannel;
using testing_support::TempDir;

constexpr size_t MiB = size_t{1} << 20;

// A request on its own thread: a client that never returned fails the test instead of hanging it.
template <class F>
auto bounded(F&& call) {
    auto future = std::async(std::launch::async, std::forward<F>(call));
    if (future.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        ADD_FAILURE() << "the request never ended";
        std::abort();  // the detached call would still hold the daemon
    }
    return future.get();
}

daemon::Engine engine_for(const HostileDaemon& hostile, daemon::Limits limits = {}) {
    auto info = hostile.info();
    return daemon::Engine([info] { return info; }, {}, limits);
}

std::string repeated(std::string_view piece, size_t bytes) {
    std::string out;
    while (out.size() < bytes) out.append(piece);
    return out;
}

// --- answers that never end -------------------------------------------------------------------------

TEST(HostileAnswers, AHeadOrBodyPastItsLimitIsRefusedWithLittleMemory) {
    const daemon::Limits small_body{std::chrono::seconds(120), 4 * MiB, 64 * MiB};
    struct Case {
        std::string name;
        daemon::Limits limits;
        std::function<void(HostileDaemon::Conn&)> answer;
        std::string error;
    };
    const std::string bad = "the velmora daemon: bad answer from the daemon: ";
    const Case cases[] = {
        {"header lines for ever", {},
         [](auto& c) { c.send("HTTP/1.1 200 OK\r\n"); c.flood(repeated("X-Filler: 1\r\n", 64 * 1024)); },
         bad + "too many headers"},
        {"one header line for ever", {},
         [](auto& c) { c.send("HTTP/1.1 200 OK\r\nX-Filler: "); c.flood(std::string(64 * 1024, 'a')); },
         bad + "the head is larger than 64 KiB"},
        {"a status line for ever", {}, [](auto& c) { c.send("HTTP/1.1 200 "); c.flood(std::string(64 * 1024, 'O')); },
         bad + "the head is larger than 64 KiB"},
        {"a length of 1 TiB", {},
         [](auto& c) { c.send("HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n"); c.flood(std::string(65536, 'a')); },
         "the velmora daemon: the answer is larger than 128 MiB"},
        {"no length, a body for ever", small_body,
         [](auto& c) { c.send("HTTP/1.1 200 OK\r\n\r\n"); c.flood(std::string(65536, 'a')); },
         "the velmora daemon: the answer is larger than 4 MiB"},
        {"chunks for ever", small_body,
         [](auto& c) {
             c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
             c.flood("1000\r\n" + std::string(4096, 'a') + "\r\n");
         },
         "the velmora daemon: the answer is larger than 4 MiB"},
        {"one chunk of 1 GiB", small_body,
         [](auto& c) {
             c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40000000\r\n");
             c.flood(std::string(65536, 'a'));
         },
         "the velmora daemon: the answer is larger than 4 MiB"},
        {"a chunk line for ever", {},
         [](auto& c) {
             c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=");
             c.flood(std::string(65536, 'a'));
         },
         "the velmora daemon: bad chunked answer from the daemon"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        HostileDaemon hostile(dir / "d.sock", [&](HostileDaemon::Conn& conn) {
            if (conn.read_request()) c.answer(conn);
        });
        auto engine = engine_for(hostile, c.limits);
        std::expected<daemon::Reply, std::string> reply;
        size_t growth = testing_support::peak_memory_growth(
            [&] { reply = bounded([&] { return engine.request("POST", "/v1/meta", std::nullopt); }); });
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(reply.error(), c.error) << c.name;
        EXPECT_LT(growth, 64 * MiB) << c.name;
    }
}

TEST(HostileAnswers, AChunkedAnswerInSmallPiecesIsDecodedWhole) {
    // 8 MiB in 4 KiB chunks, written in pieces that cut chunk lines and data at every kind of place.
    std::string body;
    for (size_t i = 0; body.size() < 8 * MiB; ++i) body += static_cast<char>('a' + i % 26);
    TempDir dir;
    HostileDaemon hostile(dir / "d.sock", [&](HostileDaemon::Conn& conn) {
        if (!conn.read_request()) return;
        std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (size_t at = 0; at < body.size(); at += 4096) {
            char line[32];
            std::snprintf(line, sizeof line, "%zx;n=1\r\n", std::min<size_t>(4096, body.size() - at));
            answer.append(line).append(body, at, 4096).append("\r\n");
        }
        answer += "0\r\n\r\n";
        for (size_t at = 0, piece = 1; at < answer.size(); at += piece, piece = piece % 7001 + 1009)
            if (!conn.send(std::string_view(answer).substr(at, piece))) return;
    });
    auto engine = engine_for(hostile);
    auto reply = bounded([&] { return engine.request("GET", "/v1/meta", std::nullopt); });
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->body.size(), body.size());
    EXPECT_TRUE(reply->body == body);
}

// --- answers that trickle -----------------------------------------------------------------------------

TEST(HostileAnswers, AnExchangeEndsAtItsDeadlineAndFreesItsSlot) {
    TempDir dir;
    // One byte of the answer every 50 ms: never silent long enough for the silence rule.
    HostileDaemon hostile(dir / "d.sock", [](HostileDaemon::Conn& conn) {
        if (!conn.read_request() || !conn.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")) return;
        while (conn.pause(std::chrono::milliseconds(50)) && conn.send("a")) {
        }
    });
    auto engine = engine_for(hostile, {std::chrono::seconds(1), 128 * MiB, 64 * MiB});
    // One more than there are slots: the last gets one only when a trickling request has ended.
    std::vector<std::future<std::expected<daemon::Reply, std::string>>> calls;
    for (unsigned i = 0; i <= daemon::kRequestSlots; ++i)
        calls.push_back(std::async(std::launch::async, [engine] { return engine.request("GET", "/v1/meta", std::nullopt); }));
    for (auto& call : calls) {
        ASSERT_EQ(call.wait_for(std::chrono::minutes(2)), std::future_status::ready);
        auto reply = call.get();
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), "the velmora daemon: the exchange took longer than 1s");
    }
    EXPECT_EQ(engine.requests_in_flight(), 0u);
}

TEST(HostileAnswers, ARequestBodyTheDaemonNeverReadsEndsAtTheDeadline) {
    TempDir dir;
    HostileDaemon hostile(dir / "d.sock", [](HostileDaemon::Conn& conn) {
        while (conn.pause(std::chrono::seconds(1))) {
        }
    });
    auto engine = engine_for(hostile, {std::chrono::seconds(1), 128 * MiB, 64 * MiB});
    auto reply = bounded([&] { return engine.request("PUT", "/v1/config", std::string(32 * MiB, 'x')); });
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "the velmora daemon: the exchange took longer than 1s");
}

// --- the event stream ---------------------------------------------------------------------------------

// A daemon that answers the handshake, takes the token and then does `after_token`.
HostileDaemon::Behaviour with_token(HostileDaemon::Behaviour after_token) {
    return [after_token](HostileDaemon::Conn& conn) {
        // The token "t" arrives as one masked text frame of 7 bytes.
        if (conn.accept_websocket() && conn.read_bytes(7)) after_token(conn);
    };
}

// The code of the final "close" Frame of a stream on a daemon that behaves as `behaviour`.
std::optional<int> final_code(const HostileDaemon::Behaviour& behaviour, size_t* growth = nullptr) {
    TempDir dir;
    HostileDaemon hostile(dir / "d.sock", behaviour);
    auto info = hostile.info();
    daemon::Engine engine([info] { return info; });
    auto channel = std::make_shared<RecordingChannel>();
    std::optional<nlohmann::json> close;
    auto run = [&] {
        auto id = daemon::daemon_stream_open(engine, "/v1/events", channel);
        EXPECT_TRUE(id);
        close = channel->wait_for([](const auto& m) { return m.value("kind", "") == "close"; }, std::chrono::minutes(2));
    };
    if (growth) *growth = testing_support::peak_memory_growth(run);
    else run();
    if (!close) return std::nullopt;
    return (*close)["code"].get<int>();
}

TEST(HostileStream, AMessagePastTheLimitEndsTheStreamWith1009AndLittleMemory) {
    size_t growth = 0;
    // One binary frame that claims 512 MiB, and bytes for it until the client stops reading.
    auto code = final_code(with_token([](HostileDaemon::Conn& conn) {
                               const char head[] = {'\x82', 127, 0, 0, 0, 0, 0x20, 0, 0, 0};
                               if (conn.send(std::string_view(head, sizeof head))) conn.flood(std::string(65536, 'a'));
                           }),
                           &growth);
    EXPECT_EQ(code, 1009);
    EXPECT_LT(growth, 64 * MiB);
    // The same in fragments of 1 MiB, none too long on its own.
    code = final_code(with_token([](HostileDaemon::Conn& conn) {
        std::string fragment = std::string("\x02\x7f\x00\x00\x00\x00\x00\x10\x00\x00", 10) + std::string(MiB, 'a');
        while (conn.send(fragment)) fragment[0] = 0x00;  // continuation frames, never the last
    }));
    EXPECT_EQ(code, 1009);
}

TEST(HostileStream, ACloseFrameWithOneBytePayloadIsAProtocolFault) {
    struct Case {
        std::string name;
        std::string frame;
        int code;
    };
    const Case cases[] = {
        {"one byte", std::string("\x88\x01\x03", 3), 1006},
        {"no payload", std::string("\x88\x00", 2), 1005},
        {"a code", std::string("\x88\x02\x0f\xa0", 4), 4000},
    };
    for (const auto& c : cases) {
        auto code = final_code(with_token([&](HostileDaemon::Conn& conn) {
            conn.send(c.frame);
            conn.pause(std::chrono::seconds(30));
        }));
        EXPECT_EQ(code, c.code) << c.name;
    }
}

// The bytes that came with the handshake's answer and those read after it: wherever the cut falls, a close
// frame ends the stream the same way. A reason that is not UTF-8 once slipped through when the reads cut
// the frame inside it.
TEST(HostileStream, ACloseFrameEndsTheStreamTheSameWayWhereverTheReadsCutIt) {
    struct Case {
        std::string name;
        std::string frame;
        daemon::WebSocket::Outcome outcome;
        uint16_t code;
    };
    const Case cases[] = {
        {"a UTF-8 reason", std::string("\x88\x05\x03\xe8" "bye", 7), daemon::WebSocket::Outcome::closed, 1000},
        {"a reason that is not UTF-8", std::string("\x88\x05\x03\xe8" "b\xff\xff", 7),
         daemon::WebSocket::Outcome::failed, 0},
    };
    for (const auto& c : cases) {
        for (size_t cut = 0; cut <= c.frame.size(); ++cut) {
            int fds[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            std::string later = c.frame.substr(cut);
            ASSERT_EQ(::send(fds[1], later.data(), later.size(), MSG_NOSIGNAL), static_cast<ssize_t>(later.size()));
            ::shutdown(fds[1], SHUT_WR);
            daemon::WebSocket ws(daemon::Conn(fds[0]), c.frame.substr(0, cut));
            daemon::WebSocket::ReadResult r;
            for (int pass = 0; pass < 10; ++pass) {
                r = ws.read([](std::string_view, bool) {});
                if (r.outcome == daemon::WebSocket::Outcome::closed || r.outcome == daemon::WebSocket::Outcome::failed) break;
            }
            EXPECT_EQ(r.outcome, c.outcome) << c.name << ", cut at " << cut;
            EXPECT_EQ(r.code, c.code) << c.name << ", cut at " << cut;
            ::close(fds[1]);
        }
    }
}

TEST(HostileStream, AHandshakeAnswerWhoseHeadNeverEndsEndsTheStream) {
    size_t growth = 0;
    auto code = final_code(
        [](HostileDaemon::Conn& conn) {
            if (conn.read_request() && conn.send("HTTP/1.1 101 Switching Protocols\r\nX-Filler: "))
                conn.flood(std::string(65536, 'a'));
        },
        &growth);
    EXPECT_EQ(code, 1006);
    EXPECT_LT(growth, 64 * MiB);
}

}  // namespace
}  // namespace velmora
