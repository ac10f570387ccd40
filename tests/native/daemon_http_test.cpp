// The engine handle's HTTP/1.1 client: method and route checks, answer framing, the retry rule and the
// request slots, against the stand-in engine over a real Unix socket and over 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "daemon/engine.h"
#include "daemon/http.h"
#include "daemon/relay.h"
#include "lib.h"
#include "support/daemon_relay_support.h"
#include "support/hostile_daemon.h"

namespace velmora {
namespace {

using testing_support::RelayStandin;
using testing_support::Transport;

// --- the pure pieces ---------------------------------------------------------------------------------

TEST(CheckRoute, OnlyV1PathsWithoutSpaceOrControlCharacters) {
    // True when the path must be accepted as a daemon route, false when check_route must return an
    // error.
    struct Case {
        std::string path;
        bool route;
    };
    // Dot segments are looked for in the path and not in the query: "/v1/..?q" is refused but
    // "/v1/x?next=../y" passes. An encoded slash ends a segment too, so "/v1/..%2fx" is refused.
    // Three dots, or dots followed by other letters, are an ordinary name. Some literals are split
    // before "b" because a hex escape would otherwise take that letter as one more digit.
    const Case cases[] = {
        {"/v1/", true},
        {"/v1/meta?repo=%2Fsrv", true},
        {"/v1/caf\xC3\xA9", true},
        {"/v1", false},
        {"/v1meta", false},
        {"/v2/meta", false},
        {"v1/meta", false},
        {"/v1/meta?q=a b", false},
        {"/v1/meta\t", false},
        {"/v1/a\xC2\xA0" "b", false},       // U+00A0
        {"/v1/a\xE3\x80\x80" "b", false},   // U+3000
        {"/v1/a\xC2\x85", false},           // U+0085
        {"/v1/a\xC2\x9F", false},           // a C1 control
        {"/v1/a\x7F", false},
        {"", false},
        // dot segments, written out or percent-encoded, would lead the daemon outside "/v1/"
        {"/v1/../x", false},
        {"/v1/%2e%2e/x", false},
        {"/v1/%2E%2e/x", false},
        {"/v1/.%2E/x", false},
        {"/v1/./meta", false},
        {"/v1/a/..", false},
        {"/v1/..%2fx", false},
        {"/v1/..?q", false},
        {"/v1/..x", true},
        {"/v1/%2e%2e%2e", true},
        {"/v1/x?next=../y", true},
        {"/v1/%2", true},
    };
    for (const auto& c : cases) EXPECT_EQ(daemon::check_route(c.path).has_value(), c.route) << c.path;
    EXPECT_EQ(daemon::check_route("/v1/a \"b\"\\\n\x01").error(),
              "not a daemon route: \"/v1/a \\\"b\\\"\\\\\\n\\u{1}\"");
    // The two bytes C2 85 are one character, U+0085, and are shown as one escape.
    EXPECT_EQ(daemon::check_route("/v1/\xC2\x85").error(), "not a daemon route: \"/v1/\\u{85}\"");
}

TEST(Dechunk, ChunkLinesAndTheirFaults) {
    struct Case {
        std::string in;
        std::expected<std::string, std::string> out;
    };
    // "bad" stands for a size line that is malformed, unfinished or absent, "early" for a good
    // size line whose data or closing two bytes did not all arrive.
    const std::string bad = "bad chunked answer from the daemon", early = "the daemon's answer ended early";
    // Sixteen hex digits still fit 64 bits, so sixteen f's are a valid size that merely lacks its
    // data and end early; a seventeenth digit makes the line itself bad. The zero chunk finishes
    // the body even without the blank line after it. A body that stops after a whole chunk is bad,
    // since the next size line is missing.
    const Case cases[] = {
        {"0\r\n\r\n", ""},
        {"0\r\n", ""},
        {"5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n", "hello world"},
        {"A \t\r\n0123456789\r\n0\r\ntrailer: x\r\n\r\n", "0123456789"},
        {"5\r\nhelloXX0\r\n\r\n", "hello"},  // the two bytes after the data are not examined
        {"", std::unexpected(bad)},
        {"5", std::unexpected(bad)},
        {"5\r", std::unexpected(bad)},
        {"x\r\n", std::unexpected(bad)},
        {"5\nhello\r\n", std::unexpected(bad)},
        {"11111111111111111\r\n", std::unexpected(bad)},  // 17 digits
        {"5\r\nhel", std::unexpected(early)},
        {"5\r\nhello", std::unexpected(early)},
        {"5\r\nhello\r", std::unexpected(early)},
        {"ffffffffffffffff\r\nab\r\n", std::unexpected(early)},
        {"5\r\nhello\r\n", std::unexpected(bad)},  // no zero chunk yet
    };
    for (const auto& c : cases) EXPECT_EQ(daemon::dechunk(c.in), c.out) << daemon::quoted(c.in);
}

TEST(Dechunk, TheSameBodyHoweverTheAnswerIsCutIntoReads) {
    // Holds what is awkward to cut: a quoted semicolon inside an extension, blanks after a size, a
    // size in capitals (1A is 26, the length of the alphabet) and a trailer.
    const std::string answer = "5;ext=\"a;b\"\r\nhello\r\n1A \t\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\ntrailer: x\r\n\r\n";
    const std::string body = "helloabcdefghijklmnopqrstuvwxyz";
    // A piece of k bytes puts a cut right after byte k, so over the whole loop each position in
    // the answer is a cut at least once.
    for (size_t piece = 1; piece <= answer.size(); ++piece) {
        daemon::ChunkDecoder decoder;
        std::string got;
        auto state = daemon::ChunkDecoder::State::more;
        // Feeding stops at the first state other than "more", so the trailer need not be fed at
        // all.
        for (size_t at = 0; at < answer.size() && state == daemon::ChunkDecoder::State::more; at += piece)
            state = decoder.feed(std::string_view(answer).substr(at, piece), got);
        EXPECT_EQ(state, daemon::ChunkDecoder::State::done) << piece;
        EXPECT_EQ(got, body) << piece;
    }
    // A faulty line is known as soon as its line feed arrives, and a chunk past the limit as soon as its
    // size line does, without waiting for the end of input.
    daemon::ChunkDecoder decoder(8);
    std::string got;
    EXPECT_EQ(decoder.feed("5\r\nhello\r\n", got), daemon::ChunkDecoder::State::more);
    // The limit counts the whole body and not one chunk: 5 bytes are already taken, and 5 + 4 = 9
    // is past 8. None of the four bytes has been sent yet.
    EXPECT_EQ(decoder.feed("4\r\n", got), daemon::ChunkDecoder::State::too_large);
    daemon::ChunkDecoder faulty;
    // The line feed comes without a carriage return before it, which already spoils the size line.
    EXPECT_EQ(faulty.feed("5\nhel", got), daemon::ChunkDecoder::State::bad);
}

// --- the answer's head, as its bytes arrive ---------------------------------------------------------------

// Heads of every shape the walk must follow: line ends with and without CR, an empty status line, a head
// at the line cap and one past it, bytes after the head.
const std::string kHeads[] = {
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
    "HTTP/1.1 204 No Content\n\nrest",
    "HTTP/1.1 200 OK\r\nA: 1\nB: 2\r\n\n",
    "\r\nHTTP/1.1 200 OK\r\n\r\n",
    "HTTP/1.1 200 OK\r\nA: \r\r\n\r\n",
    [] {
        std::string h = "HTTP/1.1 200 OK\r\n";
        // Sixty-four header lines, the most that are accepted; the status line is not one of them.
        for (int i = 0; i < 64; ++i) h += "X: 1\r\n";
        return h + "\r\n";
    }(),
    [] {
        std::string h = "HTTP/1.1 200 OK\r\n";
        for (int i = 0; i < 70; ++i) h += "X: 1\r\n";
        return h;  // too many lines, and no end yet
    }(),
};

TEST(HeadScan, TellsAtTheSameByteAsParsingEveryPrefixWouldHoweverTheBytesArrive) {
    for (const auto& head : kHeads) {
        // The first prefix on which parsing says anything but "incomplete".
        size_t expected = std::string::npos;
        // Parsing each prefix from its start is the slow reference that the scan is measured
        // against. The value stays npos when no prefix settles the matter.
        for (size_t n = 0; n <= head.size() && expected == std::string::npos; ++n)
            if (daemon::parse_response(std::string_view(head).substr(0, n)).state != daemon::HeadState::incomplete)
                expected = n;
        for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, head.size()}) {
            // The scan sees the bytes a piece at a time: it must tell on the first piece that reaches there.
            daemon::HeadScan scan;
            // `due` is the length of the first prefix fed that reaches the expected byte. With the
            // answer due at byte 10 and pieces of 7, the prefixes are 0, 7 and 14 bytes long, so
            // it is 14.
            size_t told = std::string::npos, due = std::string::npos;
            // The last step is cut to the length of the head, so the whole head is tried once; one
            // more step then ends the loop.
            for (size_t n = 0; n <= head.size(); n = n == head.size() ? n + 1 : std::min(head.size(), n + piece)) {
                if (due == std::string::npos && n >= expected) due = n;
                if (scan.ready(std::string_view(head).substr(0, n))) {
                    told = n;
                    break;
                }
            }
            // A scan that tells too soon fails here as well, because `due` is still npos at that
            // point.
            EXPECT_EQ(told, due) << daemon::quoted(head) << " in pieces of " << piece;
        }
    }
}

// Answers whose head comes one byte per write: parsed as when it comes at once, and refused with the
// same texts at the caps.
TEST(HeadScan, AHeadOneByteAtATimeParsesAndFailsAsAWholeOne) {
    // Builds a head of exactly `length` bytes, its closing blank line included, by filling one
    // header value. The length must be at least that of the fixed parts, or the subtraction would
    // wrap round.
    auto head_of = [](size_t length) {
        std::string start = "HTTP/1.1 200 OK\r\nX-Filler: ";
        std::string end = "\r\nContent-Length: 2\r\n\r\n";
        return start + std::string(length - start.size() - end.size(), 'a') + end;
    };
    std::string many = "HTTP/1.1 200 OK\r\n";
    // One line more than the limit of 64. The blank line that ends this head is added in the case
    // itself.
    for (int i = 0; i < 65; ++i) many += "X: 1\r\n";
    const std::string bad = "the velmora daemon: bad answer from the daemon: ";
    struct Case {
        std::string name;
        std::string answer;
        // An empty text means that the request must succeed.
        std::string error;  // none: the answer "ok"
    };
    const Case cases[] = {
        {"a short head", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", ""},
        {"a head at the cap", head_of(daemon::kMaxHead) + "ok", ""},
        {"a head one byte past the cap", head_of(daemon::kMaxHead + 1) + "ok", bad + "the head is larger than 64 KiB"},
        {"one header line too many", many + "\r\nok", bad + "too many headers"},
    };
    for (const auto& c : cases) {
        testing_support::TempDir dir;
        testing_support::HostileDaemon hostile(dir / "d.sock", [&](testing_support::HostileDaemon::Conn& conn) {
            // The request is read first, so that the answer does not run ahead of it.
            if (!conn.read_request()) return;
            // The handler gives up at the first failed send, since a client that has refused the
            // head need not read the rest.
            for (char byte : c.answer)
                if (!conn.send(std::string_view(&byte, 1))) return;
        });
        auto info = hostile.info();
        daemon::Engine engine([info] { return info; });
        auto reply = engine.request("GET", "/v1/meta", std::nullopt);
        if (c.error.empty()) {
            ASSERT_TRUE(reply) << c.name << ": " << reply.error();
            EXPECT_EQ(reply->status, 200) << c.name;
            EXPECT_EQ(reply->body, "ok") << c.name;
        } else {
            ASSERT_FALSE(reply) << c.name;
            EXPECT_EQ(reply.error(), c.error) << c.name;
        }
    }
}

TEST(ContentLength, DecimalWithOptionalPlusTrimmedOfUnicodeSpace) {
    EXPECT_EQ(daemon::content_length("42"), 42u);
    EXPECT_EQ(daemon::content_length(" +7\t"), 7u);
    // U+00A0 before the digits and U+3000 after them are trimmed like ASCII blanks.
    EXPECT_EQ(daemon::content_length("\xC2\xA0" "12\xE3\x80\x80"), 12u);
    // The largest 64-bit value reads; the list below holds the number one above it, which must be
    // refused and not wrap to 0.
    EXPECT_EQ(daemon::content_length("18446744073709551615"), UINT64_MAX);
    // White space inside the number, a second plus, a minus, a hex prefix and trailing letters
    // each make the whole value unusable; no leading part of it is taken.
    for (std::string bad : {"", "+", "-1", "1 2", "0x10", "18446744073709551616", "++1", "1a"})
        EXPECT_FALSE(daemon::content_length(bad)) << bad;
}

TEST(Base64, StandardAlphabetWithPadding) {
    EXPECT_EQ(daemon::base64(""), "");
    // One byte left over gives two letters and two padding signs, two bytes give three letters and
    // one sign.
    EXPECT_EQ(daemon::base64("f"), "Zg==");
    EXPECT_EQ(daemon::base64("fo"), "Zm8=");
    EXPECT_EQ(daemon::base64("foo"), "Zm9v");
    EXPECT_EQ(daemon::base64("foobar"), "Zm9vYmFy");
    // The length is given because the last byte is a NUL, where a plain literal would end. The 24
    // bits split into 62, 63, 60 and 0, which covers the two signs of the alphabet, + and /.
    EXPECT_EQ(daemon::base64(std::string("\xFB\xFF\x00", 3)), "+/8A");
}

TEST(EngineRequest, RefusesMethodsAndRoutesBeforeAnySlotOrDaemon) {
    // Counts the runs of the start hook, which shows whether a request got as far as asking for a
    // daemon.
    std::atomic<int> runs = 0;
    daemon::Engine engine([&runs]() -> std::expected<daemon::DaemonInfo, std::string> {
        ++runs;
        return std::unexpected(std::string("no daemon"));
    });
    // Method names are compared with their case, so lower-case "get" is refused like an unknown
    // one.
    EXPECT_EQ(engine.request("get", "/v1/meta", std::nullopt).error(), "not an HTTP method: \"get\"");
    EXPECT_EQ(engine.request("HEAD", "/v1/meta", std::nullopt).error(), "not an HTTP method: \"HEAD\"");
    EXPECT_EQ(engine.request("OPTIONS", "/v1/meta", std::nullopt).error(), "not an HTTP method: \"OPTIONS\"");
    EXPECT_EQ(engine.request("GET", "/v2/meta", std::nullopt).error(), "not a daemon route: \"/v2/meta\"");
    // The four refusals above came from the arguments alone, before the hook was asked.
    EXPECT_EQ(runs, 0);
    // The start hook's text reaches the caller unchanged; the next request asks again.
    EXPECT_EQ(engine.request("GET", "/v1/meta", std::nullopt).error(), "no daemon");
    EXPECT_EQ(engine.request("GET", "/v1/meta", std::nullopt).error(), "no daemon");
    // Two requests, two runs: a failed start is not kept as an answer for later requests.
    EXPECT_EQ(runs, 2);
}

TEST(EngineRequest, NoTransportIsUnreachableAfterOneRefresh) {
    // Neither a socket nor a port is named, so there is nothing to connect to, and asking the hook
    // again gives the same answer.
    daemon::Engine engine([] { return daemon::DaemonInfo{std::nullopt, std::nullopt, "t", "", 1}; });
    EXPECT_EQ(engine.request("GET", "/v1/meta", std::nullopt).error(),
              "the velmora daemon is unreachable: the daemon listens on no transport this app can use");
}

TEST(EngineRequest, AStartHookThatFailsInsideLeavesTheCacheLockPoisoned) {
    // Switched off after the first call, so that a second run of the hook would return "unused"
    // instead of throwing.
    bool fail = true;
    daemon::Engine engine([&fail]() -> std::expected<daemon::DaemonInfo, std::string> {
        if (fail) throw std::runtime_error("start hook failed");
        return std::unexpected(std::string("unused"));
    });
    EXPECT_THROW(engine.refresh(), std::runtime_error);
    fail = false;
    // Getting this text and not "unused" shows that the hook was not run again: the lock refuses
    // first, and goes on refusing.
    EXPECT_EQ(engine.refresh().error(), util::kPoisoned);
    EXPECT_EQ(engine.request("GET", "/v1/meta", std::nullopt).error(), util::kPoisoned);
    // A clone shares the poisoned lock.
    daemon::Engine clone = engine;
    EXPECT_EQ(daemon::daemon_connect(clone).error(), util::kPoisoned);
}

// A one-shot server on a Unix socket: records the request it gets and answers with fixed bytes.
class RawServer {
public:
    // Binding and listening happen before the thread starts, so a client may connect as soon as
    // the constructor has returned.
    RawServer(const std::filesystem::path& path, std::string answer) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address was zeroed and one byte is held back, so the path stays terminated whatever
        // its length.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 4);
        // The answer is captured by copy, because the parameter is gone once the constructor
        // returns while the thread still needs it.
        thread_ = std::thread([this, answer] {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // Reached when the destructor shuts the listening socket down before any client has
            // come.
            if (c < 0) return;
            char buf[4096];
            while (true) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                received_.append(buf, static_cast<size_t>(n));
                // The head may arrive in several reads, so the search runs over what has been
                // collected so far and not over the last read.
                auto end = received_.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                auto cl = received_.find("Content-Length: ");
                // 16 is the length of "Content-Length: ", and stoul stops at the carriage return
                // after the digits. Without that header no body is expected.
                size_t want = cl == std::string::npos ? 0 : std::stoul(received_.substr(cl + 16));
                // The request is complete at the end of the head, plus its 4 closing bytes, plus
                // the body. Waiting for the client to close instead would leave both sides
                // waiting, since the client is waiting for its answer.
                if (received_.size() >= end + 4 + want) break;
            }
            ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(c);
        });
    }
    // The shutdown wakes a thread still waiting in accept. The descriptor is closed after the
    // join, so the thread cannot be using its number when it is given up.
    ~RawServer() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    std::string received() {
        // Waits until the one request has been served, so call this after a client has connected.
        // The join also makes the text readable here without a lock.
        if (thread_.joinable()) thread_.join();
        return received_;
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::thread thread_;
    // Written by the server thread and read by others only after it has been joined.
    std::string received_;
};

TEST(EngineRequest, WritesTheHeadAndBodyAsTheDaemonExpects) {
    struct Case {
        std::string method;
        std::optional<std::string> body;
        std::string expected;
    };
    // A GET carries no body headers, while a POST without a body still states a length of 0. The
    // PATCH body has 9 characters but 10 bytes, because the accented letter takes two, and the
    // length must count bytes.
    const Case cases[] = {
        {"GET", std::nullopt,
         "GET /v1/meta?x=1 HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer tok\r\nAccept: application/json\r\n"
         "Connection: close\r\n\r\n"},
        {"POST", std::nullopt,
         "POST /v1/meta?x=1 HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer tok\r\nAccept: application/json\r\n"
         "Connection: close\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n"},
        {"PATCH", std::string("{\"a\":\"\xC3\xA9\"}"),
         "PATCH /v1/meta?x=1 HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer tok\r\nAccept: application/json\r\n"
         "Connection: close\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{\"a\":\"\xC3\xA9\"}"},
    };
    for (const auto& c : cases) {
        testing_support::TempDir dir;
        auto socket = dir / "s.sock";
        RawServer server(socket, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
        daemon::Engine engine([socket] { return daemon::DaemonInfo{socket, std::nullopt, "tok", "1", 1}; });
        auto reply = engine.request(c.method, "/v1/meta?x=1", c.body);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->status, 204);
        // The whole request is compared byte by byte, so the order of the headers counts too.
        EXPECT_EQ(server.received(), c.expected) << c.method;
    }
}

// --- against the stand-in ------------------------------------------------------------------------------

class StandinHttp : public ::testing::TestWithParam<Transport> {};

// Runs each TEST_P of this suite once for each transport in the list.
INSTANTIATE_TEST_SUITE_P(Transports, StandinHttp, ::testing::ValuesIn(testing_support::kTransports),
                         testing_support::transport_name);

TEST_P(StandinHttp, AnswersAreFramedByLengthChunksOrTheEnd) {
    RelayStandin standin(GetParam());
    ASSERT_TRUE(standin.ok()) << standin.error();
    auto engine = standin.engine();
    struct Case {
        std::string name;
        nlohmann::json rule;
        std::expected<daemon::Reply, std::string> expected;
    };
    const std::string body = R"({"text":"0123456789abcdefghijklmnopqrstuvwxyz"})";
    // A body shorter than its stated length is an error, while bytes past the stated length are
    // dropped. With neither a length nor chunks, the body runs to the end of the connection.
    // Invalid UTF-8 does not fail the request: the bad bytes come back as U+FFFD. A 503 is a reply
    // like any other, not an error.
    const Case cases[] = {
        {"chunked in capitals", {{"mode", "chunked"}, {"body", body}, {"chunk", 7}}, daemon::Reply{200, body}},
        {"chunked after another coding",
         {{"mode", "chunked"}, {"body", body}, {"transfer_encoding", "gzip, Chunked"}},
         daemon::Reply{200, body}},
        {"only the zero chunk", {{"mode", "chunked"}, {"body", ""}}, daemon::Reply{200, ""}},
        {"length 10, 4 bytes", {{"mode", "long_length"}, {"body", "abcd"}, {"length", 10}},
         std::unexpected(std::string("the velmora daemon: the daemon's answer ended early"))},
        {"length 4, 10 bytes", {{"mode", "short_length"}, {"body", "abcdefghij"}, {"length", 4}},
         daemon::Reply{200, "abcd"}},
        {"no framing", {{"mode", "no_length"}, {"status", 202}, {"body", body}}, daemon::Reply{202, body}},
        {"64 header lines", {{"mode", "many_headers"}, {"lines", 64}, {"body", "ok"}}, daemon::Reply{200, "ok"}},
        {"65 header lines", {{"mode", "many_headers"}, {"lines", 65}, {"body", "ok"}},
         std::unexpected(std::string("the velmora daemon: bad answer from the daemon: too many headers"))},
        {"invalid UTF-8", {{"mode", "invalid_utf8"}},
         daemon::Reply{200, "{\"text\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b\"}"}},
        {"garbage", {{"mode", "raw"}, {"raw", "SMTP ready\r\n\r\n"}},
         std::unexpected(std::string("the velmora daemon: bad answer from the daemon: invalid response head"))},
        {"head cut short", {{"mode", "raw"}, {"raw", "HTTP/1.1 200 OK\r\nContent-Le"}},
         std::unexpected(std::string("the velmora daemon: the daemon's answer ended early"))},
        {"chunk cut short", {{"mode", "raw"}, {"raw", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc"}},
         std::unexpected(std::string("the velmora daemon: the daemon's answer ended early"))},
        {"bad chunk line", {{"mode", "raw"}, {"raw", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}},
         std::unexpected(std::string("the velmora daemon: bad chunked answer from the daemon"))},
        {"every status is a result", {{"mode", "status"}, {"status", 503}, {"body", "down"}},
         daemon::Reply{503, "\"down\""}},
    };
    for (const auto& c : cases) {
        // Clears what is left of the case before, so that just one rule can match.
        standin.control("DELETE", "/_control/rules");
        auto rule = c.rule;
        rule["path"] = "/v1/meta";
        // The rule serves a single request. A POST whose connection is lost is not sent again, so
        // that one answer decides the case.
        rule["times"] = 1;
        if (!rule.contains("status")) rule["status"] = 200;
        standin.rule(rule);
        auto reply = engine.request("POST", "/v1/meta", std::nullopt);
        // Checked before the contents, because the branches below read the expected value or the
        // expected error without asking which one is there.
        ASSERT_EQ(reply.has_value(), c.expected.has_value()) << c.name << ": " << (reply ? reply->body : reply.error());
        if (reply) {
            EXPECT_EQ(reply->status, c.expected->status) << c.name;
            EXPECT_EQ(reply->body, c.expected->body) << c.name;
        } else {
            EXPECT_EQ(reply.error(), c.expected.error()) << c.name;
        }
    }
}

TEST_P(StandinHttp, RetriesOnceForAGetThatLostItsConnectionOrA401WithANewToken) {
    RelayStandin standin(GetParam());
    ASSERT_TRUE(standin.ok()) << standin.error();
    struct Case {
        std::string name;
        std::string method;
        std::vector<nlohmann::json> rules;
        std::expected<std::uint16_t, std::string> expected;
        // The list also counts the requests: two entries mean that the request was sent twice.
        std::vector<std::string> tokens;  // the token each request the daemon saw carried
    };
    const std::string closed = "the velmora daemon: the daemon closed the connection without answering";
    // One retry is shared by both reasons. A GET that was closed and then meets a 401 has used it
    // up, so the 401 is returned even though the token has changed. A POST that lost its
    // connection is not repeated, as the daemon may already have acted on it. A 401 whose refresh
    // finds the same token is returned at once, since sending it again would change nothing.
    const Case cases[] = {
        {"GET closed once", "GET", {{{"mode", "close"}, {"times", 1}}}, 200, {"current", "current"}},
        {"GET closed twice", "GET", {{{"mode", "close"}, {"times", 2}}}, std::unexpected(closed), {"current", "current"}},
        {"POST closed once", "POST", {{{"mode", "close"}, {"times", 1}}}, std::unexpected(closed), {"current"}},
        {"401 with a new token", "PUT", {{{"mode", "status"}, {"status", 401}, {"rotate", true}, {"times", 1}}}, 200,
         {"current", "current"}},
        {"401 with the same token", "DELETE", {{{"mode", "status"}, {"status", 401}, {"times", 1}}}, 401, {"current"}},
        {"401 twice with new tokens", "GET",
         {{{"mode", "status"}, {"status", 401}, {"rotate", true}, {"times", 2}}}, 401, {"current", "current"}},
        {"closed, then 401", "GET",
         {{{"mode", "close"}, {"times", 1}}, {{"mode", "status"}, {"status", 401}, {"rotate", true}, {"times", 1}}}, 401,
         {"current", "current"}},
    };
    for (const auto& c : cases) {
        // A new engine for each case, so that no token cached in the case before is carried over.
        auto engine = standin.engine();
        standin.control("DELETE", "/_control/rules");
        // The log is compared as a whole below, so it must start empty.
        standin.control("DELETE", "/_control/log");
        // Taken by copy, since the path is added to it and the cases are const.
        for (auto rule : c.rules) {
            rule["path"] = "/v1/debug";
            standin.rule(rule);
        }
        auto reply = engine.request(c.method, "/v1/debug",
                                    c.method == "GET" ? std::nullopt : std::optional<std::string>(R"({"enabled":false})"));
        if (c.expected) {
            ASSERT_TRUE(reply) << c.name << ": " << reply.error();
            EXPECT_EQ(reply->status, *c.expected) << c.name;
        } else {
            ASSERT_FALSE(reply) << c.name;
            EXPECT_EQ(reply.error(), c.expected.error()) << c.name;
        }
        std::vector<std::string> tokens;
        for (const auto& entry : standin.log()) tokens.push_back(entry.value("token", ""));
        EXPECT_EQ(tokens, c.tokens) << c.name;
    }
}

TEST_P(StandinHttp, AConnectFaultRefreshesOnceAndThenCountsAsTheRetry) {
    RelayStandin standin(GetParam());
    ASSERT_TRUE(standin.ok()) << standin.error();
    // The first answer of the start hook names a daemon that is gone; the refresh finds the live one.
    auto home = standin.home();
    // Counts the start hook's runs, which are the first lookup and the refreshes after it.
    int runs = 0;
    daemon::Engine engine([&]() -> std::expected<daemon::DaemonInfo, std::string> {
        if (runs++ == 0) return daemon::DaemonInfo{home / "gone.sock", std::nullopt, "old", "", 1};
        return testing_support::read_daemon_json(home);
    });
    // The live daemon answers the first request it sees with a 401 and changes its token, which
    // would normally lead to a retry.
    standin.rule({{"path", "/v1/debug"}, {"mode", "status"}, {"status", 401}, {"rotate", true}, {"times", 1}});
    auto reply = engine.request("GET", "/v1/debug", std::nullopt);
    ASSERT_TRUE(reply) << reply.error();
    // The failed connection has already used the one retry, so the 401 reaches the caller.
    EXPECT_EQ(reply->status, 401);
    // One run for the first lookup and one for the refresh after the failed connection; the 401
    // did not cause a third.
    EXPECT_EQ(runs, 2);
    // The cache holds the token from before the rotation: the next request meets a 401, refreshes and
    // goes through with the new token.
    reply = engine.request("GET", "/v1/debug", std::nullopt);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(runs, 3);
}

TEST(StandinHttpFaults, ADaemonThatIsGoneIsUnreachableWithTheSystemsText) {
    testing_support::TempDir dir;
    // The folder exists but the socket in it does not, so the connection fails with the system's
    // "No such file or directory".
    daemon::Engine engine([&] { return daemon::DaemonInfo{dir / "none.sock", std::nullopt, "t", "", 1}; });
    EXPECT_EQ(engine.request("GET", "/v1/meta", std::nullopt).error(),
              "the velmora daemon is unreachable: No such file or directory");
}

TEST(StandinHttpSlots, SeventeenRequestsNeverHaveMoreThanSixteenInFlight) {
    RelayStandin standin(Transport::unix_socket);
    ASSERT_TRUE(standin.ok()) << standin.error();
    // Sixteen uses, so the seventeenth request is answered at once when its turn comes and needs
    // no release of its own.
    standin.rule({{"path", "/v1/repos"}, {"mode", "hold"}, {"times", 16}});
    auto engine = standin.engine();
    // Finds the daemon beforehand, so that the requests below start from a cached answer and not
    // from a lookup.
    ASSERT_TRUE(engine.refresh());
    std::vector<std::future<std::expected<daemon::Reply, std::string>>> calls;
    // Each call works on its own copy of the engine, so the limit below holds only because copies
    // share their slots.
    for (int i = 0; i < 17; ++i)
        calls.push_back(std::async(std::launch::async, [engine] { return engine.request("GET", "/v1/repos", std::nullopt); }));
    // Wait (bounded) until sixteen are held by the daemon.
    for (int i = 0; i < 400 && standin.control("GET", "/_control/held").value("current", 0) < 16; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The wait above gives up after 400 rounds of 25 ms, about 10 seconds; this check then tells
    // whether the sixteen were reached.
    EXPECT_EQ(standin.control("GET", "/_control/held").value("current", 0), 16);
    EXPECT_EQ(engine.requests_in_flight(), 16u);
    // The seventeenth has not reached the daemon: it is waiting for a slot.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The pause gives a seventeenth request time to show up in the log, if it were going to be
    // sent.
    EXPECT_EQ(standin.log().size(), 16u);
    // The threads may reach the slots in any order, so the waiting call need not be the last one
    // started.
    EXPECT_EQ(calls[16].wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
                  calls[0].wait_for(std::chrono::seconds(0)) == std::future_status::ready,
              false);
    standin.control("POST", "/_control/release", nlohmann::json{{"action", "answer"}});
    for (auto& call : calls) {
        auto reply = call.get();
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->status, 200);
    }
    // The highest number held at any moment, which also covers the time after the release.
    EXPECT_EQ(standin.control("GET", "/_control/held").value("max", 0), 16);
    EXPECT_EQ(standin.log().size(), 17u);
    // Finished requests have given their slots back.
    EXPECT_EQ(engine.requests_in_flight(), 0u);
}

// The road of one request through the command table, with the managed Engine's real start hook adopting
// the daemon that runs in VELMORA_HOME.
TEST(RequestRelay, DaemonConnectAndDaemonRequestThroughTheCommandTable) {
    RelayStandin standin(Transport::unix_socket, {{"VELMORA_STANDIN_OMIT_VERSION", "1"}});
    ASSERT_TRUE(standin.ok()) << standin.error();
    testing_support::ScopedEnv env;
    env.set("VELMORA_HOME", standin.home().string());
    testing_support::TestApp app;
    manage_state(app);
    auto call = [&](const std::string& name, const nlohmann::json& args) {
        return testing_support::call_command(app, name, args);
    };
    auto info = call("daemon_connect", nlohmann::json::object());
    ASSERT_TRUE(info) << info.error();
    // The daemon reports no version here, which must reach the caller as an empty string and not
    // as a missing key. Comparing the dumps checks the order of the keys as well.
    EXPECT_EQ(info->dump(), (util::Json{{"version", ""}, {"pid", standin.info()->pid}}).dump());

    auto reply = call("daemon_request", {{"method", "GET"}, {"path", "/v1/debug"}, {"body", nullptr}});
    ASSERT_TRUE(reply) << reply.error();
    // The daemon's body stays a text inside the answer, with its quotes escaped; it is not parsed
    // into the outer object.
    EXPECT_EQ(reply->dump(), R"({"status":200,"body":"{\"staff\":false,\"enabled\":false}"})");

    reply = call("daemon_request", {{"method", "PUT"}, {"path", "/v1/debug"}, {"body", R"({"enabled":true})"}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["body"], R"({"staff":false,"enabled":true})");

    EXPECT_EQ(call("daemon_request", {{"method", "OPTIONS"}, {"path", "/v1/debug"}}).error(),
              "not an HTTP method: \"OPTIONS\"");
    EXPECT_EQ(call("daemon_request", {{"method", "GET"}, {"path", "/debug"}}).error(),
              "not a daemon route: \"/debug\"");
    // With the dot segments resolved, both paths would lead to /_control/info, outside the routes
    // a command may reach.
    for (std::string path : {"/v1/../_control/info", "/v1/%2e%2e/_control/info"}) {
        EXPECT_EQ(call("daemon_request", {{"method", "GET"}, {"path", path}}).error(),
                  "not a daemon route: \"" + path + "\"");
    }
    EXPECT_EQ(standin.log().size(), 2u) << standin.log().dump();
}

}  // namespace
}  // namespace velmora
