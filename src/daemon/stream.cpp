#include "daemon/stream.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>
#include <poll.h>
#include <sys/socket.h>

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "util/text.h"

namespace velmora::daemon {
namespace {

constexpr auto kStreamReadTimeout = std::chrono::milliseconds(40);
constexpr auto kIdleSleep = std::chrono::milliseconds(1);
constexpr size_t kHandshakeBlock = 4096;
// A message buffer up to this size is kept for the next message.
constexpr size_t kKeptMessageRoom = 64 * 1024;

bool random_bytes(void* out, size_t len) {
    auto* p = static_cast<unsigned char*>(out);
    while (len > 0) {
        ssize_t n = ::getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

void push(const shell::ChannelPtr& channel, std::string json) {
    // A page that has gone away drops the message; nothing to report.
    try {
        if (channel) channel->send_raw(std::move(json));
    } catch (...) {
    }
}

void push(const shell::ChannelPtr& channel, const Frame& frame) { push(channel, frame.dump()); }

// Eight bytes at once: does any of them need an escape in a JSON string (a control character, a quote
// or a backslash)? Bytes of multi-byte characters never do.
bool needs_escape(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    return (((word - ones * 0x20) & ~word & highs) | zero_byte(word ^ (ones * '"')) | zero_byte(word ^ (ones * '\\'))) != 0;
}

// `text` (valid UTF-8) as a JSON string, escaped as nlohmann's serializer does, without its per-character
// decoding: a stream message of megabytes is mostly runs that need nothing.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    const char* p = text.data();
    const char* end = p + text.size();
    const char* run = p;
    while (p < end) {
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if (!needs_escape(word)) {
                p += 8;
                continue;
            }
        }
        // Somewhere in the next eight bytes (or the last few): one at a time up to the word's end.
        const char* stop = std::min(end, p + 8);
        for (; p < stop; ++p) {
            auto c = static_cast<unsigned char>(*p);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            out.append(run, static_cast<size_t>(p - run));
            run = p + 1;
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\f': out += "\\f"; break;
                case '\r': out += "\\r"; break;
                default: {
                    const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                    out.append(escaped, sizeof escaped);
                }
            }
        }
    }
    out.append(run, static_cast<size_t>(end - run));
    out += '"';
}

constexpr std::string_view kTextHead = R"({"kind":"text","data":)";

// text_frame for a text known to be UTF-8.
std::string utf8_text_frame(std::string_view data) {
    std::string out;
    // Room for a few escapes; a message full of them grows the text once or twice.
    out.reserve(kTextHead.size() + data.size() + data.size() / 16 + 8);
    out += kTextHead;
    append_json_string(out, data);
    out += '}';
    return out;
}

}  // namespace

std::string text_frame(std::string_view data) {
    if (!util::valid_utf8(data)) {
        // Rare: the library's own replacement of what is not UTF-8.
        return std::string(kTextHead) + nlohmann::json(std::string(data)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + '}';
    }
    return utf8_text_frame(data);
}

std::string Frame::dump() const {
    switch (kind) {
        case Kind::open:
            return R"({"kind":"open"})";
        case Kind::text:
            return text_frame(data);
        case Kind::binary:
            return R"({"kind":"binary","data":")" + data + "\"}";
        case Kind::close:
            return R"({"kind":"close","code":)" + std::to_string(code) + '}';
    }
    return {};
}

// --- the handshake --------------------------------------------------------------------------------------

std::string websocket_accept(std::string_view key) {
    std::string input(key);
    input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(input.data()), static_cast<gssize>(input.size()));
    guint8 digest[20];
    gsize len = sizeof digest;
    g_checksum_get_digest(sum, digest, &len);
    g_checksum_free(sum);
    return base64(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::expected<std::string, HandshakeFailure> client_handshake(Conn& conn, std::string_view path) {
    unsigned char nonce[16];
    if (!random_bytes(nonce, sizeof nonce)) return std::unexpected(HandshakeFailure{});
    std::string key = base64(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
    std::string request;
    request.reserve(200 + path.size());
    request.append("GET ").append(path).append(" HTTP/1.1\r\n");
    request.append("Host: localhost\r\n");
    request.append("Connection: Upgrade\r\n");
    request.append("Upgrade: websocket\r\n");
    request.append("Sec-WebSocket-Version: 13\r\n");
    request.append("Sec-WebSocket-Key: ").append(key).append("\r\n\r\n");
    if (!conn.write_all(request)) return std::unexpected(HandshakeFailure{});

    std::string buffer;
    HeadScan scan;
    HeadParse parsed;
    while (true) {
        if (scan.ready(buffer)) parsed = parse_response(buffer);
        if (parsed.state == HeadState::complete && parsed.head.length <= kMaxHead) break;
        if (parsed.state != HeadState::incomplete || buffer.size() > kMaxHead)
            return std::unexpected(HandshakeFailure{});
        size_t old = buffer.size();
        buffer.resize(old + kHandshakeBlock);
        auto n = conn.read(buffer.data() + old, kHandshakeBlock);
        while (!n && n.error().kind == FaultKind::interrupted) n = conn.read(buffer.data() + old, kHandshakeBlock);
        if (!n || *n == 0) return std::unexpected(HandshakeFailure{});
        buffer.resize(old + *n);
    }
    const ResponseHead& head = parsed.head;
    if (head.status != 101) return std::unexpected(HandshakeFailure{head.status});
    auto upgrade = head.header("upgrade");
    auto connection = head.header("connection");
    auto accept = head.raw_header("sec-websocket-accept");
    if (!upgrade || upgrade->find("websocket") == std::string::npos || !connection ||
        connection->find("upgrade") == std::string::npos || !accept || *accept != websocket_accept(key))
        return std::unexpected(HandshakeFailure{});
    return buffer.substr(head.length);
}

// --- the WebSocket client -----------------------------------------------------------------------------

WebSocket::WebSocket(Conn conn, std::string pending, size_t max_message)
    : conn_(std::move(conn)), pending_(std::move(pending)), max_message_(max_message) {
    wslay_event_callbacks callbacks{recv_cb, send_cb, genmask_cb, on_frame_start_cb, on_frame_chunk_cb, nullptr, on_msg_cb};
    if (wslay_event_context_client_init(&ctx_, &callbacks, this) != 0) throw std::bad_alloc();
    // Without a limit a daemon's one message may claim, and fill, any amount of memory. The library
    // applies it to control frames; data messages are put together (and limited) in on_frame_chunk_cb.
    wslay_event_config_set_max_recv_msg_length(ctx_, max_message);
    wslay_event_config_set_no_buffering(ctx_, 1);
}

WebSocket::~WebSocket() {
    if (ctx_) wslay_event_context_free(ctx_);
}

ssize_t WebSocket::recv_cb(wslay_event_context_ptr ctx, uint8_t* buf, size_t len, int, void* self) {
    auto* ws = static_cast<WebSocket*>(self);
    if (ws->pending_at_ < ws->pending_.size()) {
        size_t n = std::min(len, ws->pending_.size() - ws->pending_at_);
        std::memcpy(buf, ws->pending_.data() + ws->pending_at_, n);
        ws->pending_at_ += n;
        if (ws->pending_at_ == ws->pending_.size()) {
            ws->pending_.clear();
            ws->pending_at_ = 0;
        }
        ++ws->reads_;
        ws->mark_frames(buf, n);
        return static_cast<ssize_t>(n);
    }
    // One read of the connection per pass, so that senders get the lock between reads.
    if (ws->reads_ > 0) {
        wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
        return -1;
    }
    // Never waits: the stream thread waits for input in poll, without the lock that senders need.
    ssize_t n;
    do {
        n = ::recv(ws->conn_.fd(), buf, len, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        ++ws->reads_;
        ws->mark_frames(buf, static_cast<size_t>(n));
        return n;
    }
    if (n == 0) {
        ws->eof_ = true;
        wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
        return -1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ws->idle_ = true;
        wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
        return -1;
    }
    ws->recv_errno_ = errno;
    wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
    return -1;
}

ssize_t WebSocket::send_cb(wslay_event_context_ptr ctx, const uint8_t* data, size_t len, int flags, void* self) {
    auto* ws = static_cast<WebSocket*>(self);
    int how = MSG_NOSIGNAL | ((flags & WSLAY_MSG_MORE) ? MSG_MORE : 0);
    ssize_t n;
    do {
        n = ::send(ws->conn_.fd(), data, len, how);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        ws->send_errno_ = errno;
        wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
        return -1;
    }
    return n;
}

int WebSocket::genmask_cb(wslay_event_context_ptr ctx, uint8_t* buf, size_t len, void*) {
    if (random_bytes(buf, len)) return 0;
    wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
    return -1;
}

void WebSocket::mark_frames(uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size;) {
        if (payload_left_ > 0) {
            size_t skip = static_cast<size_t>(std::min<std::uint64_t>(payload_left_, size - i));
            i += skip;
            payload_left_ -= skip;
            continue;
        }
        if (head_size_ == 0) {
            unsigned opcode = bytes[i] & 0x0F;
            if (opcode == WSLAY_TEXT_FRAME) bytes[i] = static_cast<uint8_t>((bytes[i] & 0xF0) | WSLAY_BINARY_FRAME);
            if (opcode == WSLAY_TEXT_FRAME || opcode == WSLAY_BINARY_FRAME) texts_.push_back(opcode == WSLAY_TEXT_FRAME);
        }
        head_[head_size_++] = bytes[i++];
        if (head_size_ < 2) continue;
        unsigned short_length = head_[1] & 0x7F;
        size_t extended = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
        size_t mask = (head_[1] & 0x80) ? 4 : 0;
        if (head_size_ < 2 + extended + mask) continue;
        std::uint64_t length = short_length;
        if (extended > 0) {
            length = 0;
            for (size_t k = 0; k < extended; ++k) length = (length << 8) | head_[2 + k];
        }
        payload_left_ = length;
        head_size_ = 0;
    }
}

void WebSocket::on_frame_start_cb(wslay_event_context_ptr, const wslay_event_on_frame_recv_start_arg* arg,
                                  void* self) {
    // Control frames (which may come between the fragments of a message) are put together by the library.
    auto* ws = static_cast<WebSocket*>(self);
    ws->control_frame_ = (arg->opcode & 0x8) != 0;
    if (arg->opcode == WSLAY_TEXT_FRAME || arg->opcode == WSLAY_BINARY_FRAME) {
        // The first frame of a message: whether the daemon sent it as text (see mark_frames).
        ws->text_ = !ws->texts_.empty() && ws->texts_.front();
        if (!ws->texts_.empty()) ws->texts_.pop_front();
    }
    // Room for the whole frame at once, when within the limit (past it the frame is refused anyway).
    if (!ws->control_frame_ && !ws->refused_ && arg->payload_length <= ws->max_message_ - ws->message_.size()) {
        try {
            ws->message_.reserve(ws->message_.size() + static_cast<size_t>(arg->payload_length));
        } catch (...) {
        }
    }
}

void WebSocket::on_frame_chunk_cb(wslay_event_context_ptr ctx, const wslay_event_on_frame_recv_chunk_arg* arg,
                                  void* self) {
    auto* ws = static_cast<WebSocket*>(self);
    if (ws->control_frame_ || ws->refused_) return;
    if (arg->data_length > ws->max_message_ - ws->message_.size()) {
        // As the library does with a message past its limit: close with 1009 and read no more.
        ws->refused_ = true;
        std::string().swap(ws->message_);
        wslay_event_queue_close(ctx, kCloseTooBig, nullptr, 0);
        wslay_event_shutdown_read(ctx);
        return;
    }
    try {
        ws->message_.append(reinterpret_cast<const char*>(arg->data), arg->data_length);
    } catch (...) {
        ws->refused_ = true;
        std::string().swap(ws->message_);
        wslay_event_queue_close(ctx, kCloseTooBig, nullptr, 0);
        wslay_event_shutdown_read(ctx);
    }
}

void WebSocket::on_msg_cb(wslay_event_context_ptr ctx, const wslay_event_on_msg_recv_arg* arg, void* self) {
    auto* ws = static_cast<WebSocket*>(self);
    std::string_view data(reinterpret_cast<const char*>(arg->msg), arg->msg_length);
    switch (arg->opcode) {
        case WSLAY_TEXT_FRAME:
        case WSLAY_BINARY_FRAME: {
            if (ws->refused_) break;
            std::string message;
            message.swap(ws->message_);
            if (ws->text_ && !util::valid_utf8(message)) {
                // A text that is not UTF-8 breaks the protocol: the stream ends as a failed read.
                ws->refused_ = true;
                wslay_event_queue_close(ctx, WSLAY_CODE_INVALID_FRAME_PAYLOAD_DATA, nullptr, 0);
                wslay_event_shutdown_read(ctx);
                break;
            }
            // Never let an exception unwind through the C library.
            try {
                if (ws->on_message_) (*ws->on_message_)(message, !ws->text_);
            } catch (...) {
            }
            // The next message reuses the room (a big one is let go rather than kept for the stream's life).
            if (message.capacity() <= kKeptMessageRoom) {
                message.clear();
                ws->message_.swap(message);
            }
            break;
        }
        case WSLAY_CONNECTION_CLOSE:
            // A close payload is empty or holds a two-byte code: one byte is a protocol fault.
            if (arg->msg_length == 1) ws->close_code_ = kCloseAbnormal;
            else ws->close_code_ = arg->status_code != 0 ? arg->status_code : kCloseNoStatus;
            // wslay refuses a reason that is not UTF-8 when the frame comes in one read, but lets it through
            // when the reads cut the frame; the same bytes must end the stream the same way.
            if (arg->msg_length > 2 && !util::valid_utf8(data.substr(2))) ws->bad_close_ = true;
            break;
        default:
            break;  // pings are answered by the library itself
    }
}

std::string WebSocket::describe(int error) const {
    switch (error) {
        case WSLAY_ERR_CALLBACK_FAILURE:
            return ::strerror(send_errno_ ? send_errno_ : recv_errno_ ? recv_errno_ : EPIPE);
        case WSLAY_ERR_NO_MORE_MSG:
            return "the WebSocket is closing";
        case WSLAY_ERR_NOMEM:
            return "out of memory";
        case WSLAY_ERR_INVALID_ARGUMENT:
            return "invalid message";
        default:
            return "WebSocket error " + std::to_string(error);
    }
}

std::expected<void, std::string> WebSocket::send_text(std::string_view data) {
    send_errno_ = 0;
    wslay_event_msg msg{WSLAY_TEXT_FRAME, reinterpret_cast<const uint8_t*>(data.data()), data.size()};
    if (int r = wslay_event_queue_msg(ctx_, &msg); r != 0) return std::unexpected(describe(r));
    while (wslay_event_want_write(ctx_)) {
        if (int r = wslay_event_send(ctx_); r != 0) return std::unexpected(describe(r));
    }
    return {};
}

WebSocket::ReadResult WebSocket::read(const std::function<void(std::string_view, bool)>& on_message) {
    reads_ = 0;
    idle_ = eof_ = false;
    recv_errno_ = 0;
    close_code_.reset();
    bad_close_ = false;
    on_message_ = &on_message;
    int r = wslay_event_recv(ctx_);
    on_message_ = nullptr;
    if (bad_close_) return {Outcome::failed, 0};
    if (close_code_) {
        // Answer the close if the library queued one; the connection ends either way.
        if (wslay_event_want_write(ctx_)) wslay_event_send(ctx_);
        return {Outcome::closed, *close_code_};
    }
    // The library refuses a message past the limit by stopping reads and queueing a close of its own;
    // once that close is out, the stream ends with its code.
    if (!wslay_event_get_read_enabled(ctx_)) {
        if (wslay_event_want_write(ctx_)) wslay_event_send(ctx_);
        if (wslay_event_get_close_sent(ctx_) && wslay_event_get_status_code_sent(ctx_) == kCloseTooBig)
            return {Outcome::closed, kCloseTooBig};
    }
    if (r != 0 || eof_ || recv_errno_ != 0 || !wslay_event_get_read_enabled(ctx_)) return {Outcome::failed, 0};
    if (wslay_event_want_write(ctx_) && wslay_event_send(ctx_) != 0) return {Outcome::failed, 0};
    return {reads_ > 0 ? Outcome::data : Outcome::idle, 0};
}

// --- the relay ------------------------------------------------------------------------------------------

std::expected<std::uint32_t, std::string> daemon_stream_open(const Engine& engine, std::string_view path,
                                                            shell::ChannelPtr channel) {
    if (auto route = check_route(path); !route) return std::unexpected(route.error());
    std::uint32_t id = engine.shared_->next_stream_id.fetch_add(1);
    {
        auto table = engine.shared_->streams.lock();
        if (!table) return std::unexpected(table.error());
        (**table)[id] = Stream{};  // an entry left under a reused id goes, its clone closed
    }
    try {
        std::thread([engine, path = std::string(path), id, channel] {
            engine.open_stream(path, id, channel);
        }).detach();
    } catch (...) {
        // No thread: the stream ends at once, as one that could not connect.
        engine.forget_stream(id);
        push(channel, Frame::close(kCloseAbnormal));
    }
    return id;
}

void daemon_stream_close(const Engine& engine, std::uint32_t id) {
    std::optional<Stream> entry;
    {
        auto table = engine.shared_->streams.lock();
        if (!table) return;
        auto it = (*table)->find(id);
        if (it == (*table)->end()) return;
        entry = std::move(it->second);
        (*table)->erase(it);
    }
    // Shutting the connection down wakes the stream thread in its handshake or read.
    if (entry->socket_clone) entry->socket_clone->shutdown();
}

void Engine::close_all_streams() const {
    std::map<std::uint32_t, Stream> entries;
    {
        auto table = shared_->streams.lock();
        if (!table) return;
        entries.swap(**table);
    }
    for (auto& [id, entry] : entries)
        if (entry.socket_clone) entry.socket_clone->shutdown();
}

std::expected<void, std::string> Engine::send_stream(std::uint32_t id, std::string_view data) const {
    WebSocketShare ws;
    {
        auto table = shared_->streams.lock();
        if (!table) return std::unexpected(table.error());
        auto it = (*table)->find(id);
        if (it == (*table)->end() || !it->second.websocket) return std::unexpected("no open stream " + std::to_string(id));
        ws = it->second.websocket;
    }
    auto socket = ws->lock();
    if (!socket) return std::unexpected(socket.error());
    if (auto sent = (*socket)->send_text(data); !sent) return std::unexpected("the velmora daemon: " + sent.error());
    return {};
}

void Engine::forget_stream(std::uint32_t id) const {
    std::optional<Stream> entry;
    auto table = shared_->streams.lock();
    if (!table) return;
    auto it = (*table)->find(id);
    if (it == (*table)->end()) return;
    entry = std::move(it->second);
    (*table)->erase(it);
}

std::optional<Engine::Connected> Engine::connect_stream(std::uint32_t id) const {
    auto info = refresh();
    if (!info) return std::nullopt;
    auto conn = Conn::connect(*info);
    if (!conn) return std::nullopt;
    auto clone = conn->duplicate();
    if (!clone) return std::nullopt;
    shared_->connect_hook();
    auto table = shared_->streams.lock();
    if (!table) return std::nullopt;
    auto it = (*table)->find(id);
    if (it == (*table)->end()) {
        conn->shutdown();
        return std::nullopt;
    }
    it->second.socket_clone = std::move(*clone);
    return Connected{std::move(*info), std::move(*conn)};
}

std::optional<Engine::Connected> Engine::reopen(std::uint32_t id, const DaemonInfo& previous) const {
    auto info = refresh();
    if (!info || info->token == previous.token) return std::nullopt;
    auto conn = Conn::connect(*info);
    if (!conn) return std::nullopt;
    auto table = shared_->streams.lock();
    if (!table) return std::nullopt;
    auto clone = conn->duplicate();
    if (!clone) return std::nullopt;
    auto it = (*table)->find(id);
    if (it == (*table)->end()) return std::nullopt;
    it->second.socket_clone = std::move(*clone);
    it->second.websocket.reset();
    return Connected{std::move(*info), std::move(*conn)};
}

std::uint16_t Engine::run_stream(std::uint32_t id, Conn conn, const std::string& path, const std::string& token,
                                 bool& opened, const shell::ChannelPtr& channel) const {
    auto leftover = client_handshake(conn, path);
    if (!leftover) return leftover.error().status == 403 ? kClosePolicy : kCloseAbnormal;
    auto ws = std::make_shared<util::Poisonable<WebSocket>>(std::move(conn), std::move(*leftover),
                                                            shared_->limits.message);
    {
        auto socket = ws->lock();
        if (!socket) return kCloseAbnormal;
        if (!(*socket)->send_text(token)) return kCloseAbnormal;
        if (!(*socket)->conn().set_read_timeout(kStreamReadTimeout)) return kCloseAbnormal;
    }
    {
        auto table = shared_->streams.lock();
        if (table) {
            auto it = (*table)->find(id);
            if (it != (*table)->end()) it->second.websocket = ws;
        }
    }
    if (!opened) {
        push(channel, Frame::open());
        opened = true;
    }
    // Messages go to the page after the lock is released: a page that is behind holds this thread in
    // its channel (and so stops the reads that would fill memory), never a sender.
    std::vector<std::string> frames;
    const std::function<void(std::string_view, bool)> on_message = [&frames](std::string_view data, bool binary) {
        // The WebSocket gives text only when it is UTF-8.
        frames.push_back(binary ? Frame::binary(data).dump() : utf8_text_frame(data));
    };
    while (true) {
        int fd = -1;
        {
            auto socket = ws->lock();
            if (!socket) return kCloseAbnormal;
            // Bytes that came with the handshake's answer are read before waiting for more.
            if (!(*socket)->has_pending()) fd = (*socket)->conn().fd();
        }
        if (fd >= 0) {
            // A shutdown from daemon_stream_close wakes the wait as the end of input.
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return kCloseAbnormal;
        }
        WebSocket::ReadResult result;
        {
            auto socket = ws->lock();
            if (!socket) return kCloseAbnormal;
            result = (*socket)->read(on_message);
        }
        for (std::string& frame : frames) push(channel, std::move(frame));
        frames.clear();
        switch (result.outcome) {
            case WebSocket::Outcome::data:
                break;
            case WebSocket::Outcome::idle:
                std::this_thread::sleep_for(kIdleSleep);
                break;
            case WebSocket::Outcome::closed:
                return result.code;
            case WebSocket::Outcome::failed:
                return kCloseAbnormal;
        }
    }
}

void Engine::open_stream(std::string path, std::uint32_t id, shell::ChannelPtr channel) const {
    std::uint16_t code = kCloseAbnormal;
    try {
        bool opened = false;
        if (auto first = connect_stream(id)) {
            code = run_stream(id, std::move(first->conn), path, first->info.token, opened, channel);
            if (code == kCloseUnauthorized) {
                if (auto second = reopen(id, first->info))
                    code = run_stream(id, std::move(second->conn), path, second->info.token, opened, channel);
            }
        }
    } catch (...) {
        code = kCloseAbnormal;
    }
    try {
        forget_stream(id);
    } catch (...) {
    }
    push(channel, Frame::close(code));
}

}  // namespace velmora::daemon
