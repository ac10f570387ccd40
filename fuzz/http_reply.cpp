// A whole answer read from a real socket pair, as the engine link reads the daemon's: however the daemon's
// writes cut it, the answer reads the same, and it agrees with the head and body parsers reading it from
// memory.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include <fuzzer/FuzzedDataProvider.h>

#include "daemon/http.h"
#include "fuzz.h"
#include "util/text.h"

using namespace velmora::daemon;

namespace {

struct Outcome {
    bool ok = false;
    Reply reply;
    FaultKind kind = FaultKind::other;
};

// Writes `bytes` in pieces of the given sizes (cycled), then ends the writing side.
void write_pieces(int fd, std::string_view bytes, const std::vector<size_t>& sizes) {
    size_t i = 0;
    while (!bytes.empty()) {
        size_t n = std::min(bytes.size(), sizes.empty() ? bytes.size() : sizes[i++ % sizes.size()]);
        ssize_t w = ::send(fd, bytes.data(), n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            break;  // the reader has given up on the answer
        }
        bytes.remove_prefix(static_cast<size_t>(w));
    }
    ::shutdown(fd, SHUT_WR);
}

Outcome read_over_socket(std::string_view bytes, const std::vector<size_t>& sizes, const Limits& limits) {
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    // An answer that fits the socket's buffer is written before the read; the pieces of a cut one come from
    // a thread of their own, so that the reader meets them as they come.
    bool at_once = sizes.empty() && bytes.size() <= 65536;
    std::thread daemon;
    if (at_once) write_pieces(fds[1], bytes, sizes);
    else daemon = std::thread([&] { write_pieces(fds[1], bytes, sizes); });
    Conn conn(fds[0]);
    (void)conn.set_read_timeout(std::chrono::seconds(20));
    auto reply = read_reply(conn, limits);
    if (daemon.joinable()) daemon.join();
    ::close(fds[1]);
    Outcome out;
    out.ok = reply.has_value();
    if (reply) out.reply = *reply;
    else out.kind = reply.error().kind;
    return out;
}

std::string lossy(std::string_view bytes) { return util::lossy_utf8(bytes); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    Limits limits;
    limits.body = provider.ConsumeIntegralInRange<size_t>(0, 1 << 16);
    std::vector<size_t> sizes;
    for (int i = provider.ConsumeIntegralInRange(0, 8); i > 0; --i) sizes.push_back(provider.ConsumeIntegralInRange<size_t>(1, 700));
    std::string answer = provider.ConsumeRemainingBytesAsString();

    Outcome whole = read_over_socket(answer, {}, limits);
    Outcome cut = read_over_socket(answer, sizes, limits);
    FUZZ_CHECK(whole.ok == cut.ok);
    if (!whole.ok) {
        FUZZ_CHECK(whole.kind == cut.kind);
        FUZZ_CHECK(whole.kind == FaultKind::invalid_data || whole.kind == FaultKind::unexpected_eof);
        FUZZ_CHECK((whole.kind == FaultKind::unexpected_eof) == answer.empty());
        return 0;
    }
    FUZZ_CHECK(whole.reply.status == cut.reply.status && whole.reply.body == cut.reply.body);

    // The same answer read from memory.
    HeadParse parsed = parse_response(answer);
    FUZZ_CHECK(parsed.state == HeadState::complete);
    FUZZ_CHECK(parsed.head.length <= kMaxHead);
    FUZZ_CHECK(whole.reply.status == parsed.head.status);
    FUZZ_CHECK(util::valid_utf8(whole.reply.body));
    std::string_view rest = std::string_view(answer).substr(parsed.head.length);
    auto te = parsed.head.header("transfer-encoding");
    auto length = parsed.head.header("content-length").and_then([](const std::string& v) { return content_length(v); });
    if (te && te->find("chunked") != std::string::npos) {
        auto body = dechunk(rest);
        FUZZ_CHECK(body.has_value());
        FUZZ_CHECK(body->size() <= limits.body);
        FUZZ_CHECK(whole.reply.body == lossy(*body));
    } else if (length) {
        FUZZ_CHECK(*length <= limits.body && *length <= rest.size());
        FUZZ_CHECK(whole.reply.body == lossy(rest.substr(0, *length)));
    } else {
        FUZZ_CHECK(rest.size() <= limits.body);
        FUZZ_CHECK(whole.reply.body == lossy(rest));
    }
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::signal(SIGPIPE, SIG_IGN);
    return 0;
}
