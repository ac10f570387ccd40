// The event stream's WebSocket frames as the relay reads them from a real socket: the bytes that came with
// the handshake's answer and those read later make one stream, wherever the cut between them falls, and
// frames that a server writes come out as exactly the messages it sent; a text message reaches the page
// as the JSON library would write it.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "daemon/stream.h"
#include "fuzz.h"
#include "util/text.h"

using namespace velmora::daemon;

namespace {

constexpr size_t kMaxMessage = 1024;

struct Message {
    std::string data;
    bool binary = false;
    bool operator==(const Message&) const = default;
};

struct Heard {
    std::vector<Message> messages;
    WebSocket::Outcome end = WebSocket::Outcome::idle;
    uint16_t code = 0;
    bool operator==(const Heard&) const = default;
};

// `pending` as the bytes after the handshake, `later` on the socket, then the daemon's end of writing.
Heard listen(std::string_view pending, std::string_view later) {
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    for (size_t at = 0; at < later.size();) {
        ssize_t n = ::send(fds[1], later.data() + at, later.size() - at, MSG_NOSIGNAL);
        FUZZ_CHECK(n > 0);
        at += static_cast<size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    Heard heard;
    {
        WebSocket ws(Conn(fds[0]), std::string(pending), kMaxMessage);
        auto on_message = [&](std::string_view data, bool binary) {
            FUZZ_CHECK(data.size() <= kMaxMessage);
            heard.messages.push_back({std::string(data), binary});
        };
        // Every pass that is not the end takes at least one byte, so this ends.
        for (size_t pass = 0; pass <= pending.size() + later.size() + 2; ++pass) {
            auto r = ws.read(on_message);
            if (r.outcome == WebSocket::Outcome::closed || r.outcome == WebSocket::Outcome::failed) {
                heard.end = r.outcome;
                heard.code = r.code;
                break;
            }
            FUZZ_CHECK(r.outcome == WebSocket::Outcome::data);
        }
        FUZZ_CHECK(heard.end != WebSocket::Outcome::idle);
    }
    ::close(fds[1]);
    return heard;
}

void frame(std::string& out, uint8_t opcode, bool fin, std::string_view payload) {
    out += static_cast<char>((fin ? 0x80 : 0) | opcode);
    if (payload.size() < 126) {
        out += static_cast<char>(payload.size());
    } else {
        out += static_cast<char>(126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xff);
    }
    out.append(payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1024) return -1;
    std::string_view bytes = fuzz::text_of(data, size);

    // 0. The input as one text message: the page reads it as the JSON library would have written it,
    //    its bytes that are not UTF-8 replaced.
    FUZZ_CHECK(text_frame(bytes) == R"({"kind":"text","data":)" +
                                        nlohmann::json(std::string(bytes)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                                        "}");

    // 1. The input as the daemon's bytes, cut at every point.
    Heard whole = listen(bytes, {});
    // Every cut of a short input; a longer one is cut everywhere in its first frames and then at a stride,
    // which keeps a run at many inputs a second.
    for (size_t cut = 0; cut < size; cut += cut < 256 ? 1 : 61) {
        FUZZ_CHECK(listen(bytes.substr(0, cut), bytes.substr(cut)) == whole);
    }
    if (whole.end == WebSocket::Outcome::closed) {
        FUZZ_CHECK(whole.code != 0);
    }

    // 2. Messages that a server frames, fragments and control frames among them, then a close.
    FuzzedDataProvider provider(data, size);
    std::string wire;
    std::vector<Message> sent;
    while (provider.remaining_bytes() > 2 && sent.size() < 16) {
        Message m;
        m.binary = provider.ConsumeBool();
        m.data = provider.ConsumeRandomLengthString(kMaxMessage);
        if (!m.binary) m.data = util::lossy_utf8(m.data);
        if (m.data.size() > kMaxMessage) continue;
        size_t pieces = provider.ConsumeIntegralInRange<size_t>(1, 4);
        size_t step = m.data.size() / pieces + 1;
        for (size_t at = 0, i = 0; at < m.data.size() || i == 0; at += step, ++i) {
            bool last = at + step >= m.data.size();
            // A text message cut inside a character is still one message once joined.
            frame(wire, i == 0 ? (m.binary ? 0x2 : 0x1) : 0x0, last, std::string_view(m.data).substr(at, step));
            if (!last && provider.ConsumeBool()) frame(wire, 0x9, true, "ping");
            if (last) break;
        }
        sent.push_back(std::move(m));
    }
    uint16_t code = provider.ConsumeIntegralInRange<uint16_t>(1000, 4999);
    // The codes a server may send; the reserved ones are refused as protocol faults.
    if ((code >= 1004 && code <= 1006) || (code > 1011 && code < 3000)) code = 1000;
    std::string close_payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    frame(wire, 0x8, true, close_payload);
    Heard heard = listen({}, wire);
    FUZZ_CHECK(heard.messages == sent);
    FUZZ_CHECK(heard.end == WebSocket::Outcome::closed && heard.code == code);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::signal(SIGPIPE, SIG_IGN);
    return 0;
}
