#pragma once
// The stream relay: the engine's event stream (a WebSocket on our own connection to the daemon) relayed
// to the page as Frame messages on a one-way channel, one thread per stream.
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <wslay/wslay.h>

#include "daemon/engine.h"
#include "daemon/http.h"
#include "shell/channel.h"
#include "util/json.h"

namespace velmora::daemon {

// One stream message to the page, tagged by "kind".
struct Frame {
    enum class Kind { open, text, binary, close };
    Kind kind = Kind::open;
    std::string data;        // text: the message; binary: the Base64 of its bytes
    std::uint16_t code = 0;  // close

    static Frame open() { return {Kind::open, {}, 0}; }
    static Frame text(std::string data) { return {Kind::text, std::move(data), 0}; }
    static Frame binary(std::string_view bytes) { return {Kind::binary, base64(bytes), 0}; }
    static Frame close(std::uint16_t code) { return {Kind::close, {}, code}; }

    // The JSON text sent on the channel. Text that is not valid UTF-8 is sent with U+FFFD in its place.
    std::string dump() const;
};

// The channel message of one text message, as Frame::text(data).dump() gives it.
std::string text_frame(std::string_view data);

// Close codes of the final "close" Frame that the relay makes up itself.
inline constexpr std::uint16_t kCloseNoStatus = 1005;
inline constexpr std::uint16_t kCloseAbnormal = 1006;
inline constexpr std::uint16_t kClosePolicy = 1008;
// A message longer than the stream's limit ends the stream with this code (the WebSocket's own).
inline constexpr std::uint16_t kCloseTooBig = 1009;
inline constexpr std::uint16_t kCloseUnauthorized = 4401;

// A WebSocket client (framing by wslay) over a connection whose handshake is done.
class WebSocket {
public:
    // `pending`: bytes that arrived after the handshake's answer, read before the connection.
    // `max_message`: a longer message (its fragments together) ends the stream with kCloseTooBig.
    WebSocket(Conn conn, std::string pending, size_t max_message = Limits{}.message);
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // Sends one text message, written and flushed at once; the error is the client's description.
    std::expected<void, std::string> send_text(std::string_view data);

    enum class Outcome { data, idle, closed, failed };
    struct ReadResult {
        Outcome outcome = Outcome::idle;
        // closed: the daemon's code, 1005 when it gave none, 1006 for a close frame that is not one
        // (a one-byte payload), 1009 for a message past the limit
        std::uint16_t code = 0;
    };
    // One read of the connection (waiting at most its read timeout); every whole message in it goes to
    // `on_message` (binary: is it a message of bytes). A text message is valid UTF-8: one that is not
    // fails the read.
    ReadResult read(const std::function<void(std::string_view data, bool binary)>& on_message);

    Conn& conn() { return conn_; }
    // Whether bytes that came before the connection's own are still to be read.
    bool has_pending() const { return pending_at_ < pending_.size(); }

private:
    static ssize_t recv_cb(wslay_event_context_ptr, uint8_t* buf, size_t len, int flags, void* self);
    static ssize_t send_cb(wslay_event_context_ptr, const uint8_t* data, size_t len, int flags, void* self);
    static int genmask_cb(wslay_event_context_ptr, uint8_t* buf, size_t len, void* self);
    static void on_msg_cb(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* arg, void* self);
    static void on_frame_start_cb(wslay_event_context_ptr, const wslay_event_on_frame_recv_start_arg* arg, void* self);
    static void on_frame_chunk_cb(wslay_event_context_ptr, const wslay_event_on_frame_recv_chunk_arg* arg, void* self);
    // Follows the frames in bytes on their way to the library and hands it each text frame marked as one
    // of bytes, noting that it was text: the library would check a text's UTF-8 a byte at a time, at a
    // fraction of the speed of our own check of the whole message.
    void mark_frames(uint8_t* bytes, size_t size);
    std::string describe(int wslay_error) const;

    Conn conn_;
    std::string pending_;
    size_t pending_at_ = 0;
    wslay_event_context_ptr ctx_ = nullptr;
    // The state of the read in progress.
    int reads_ = 0;
    bool idle_ = false;
    bool eof_ = false;
    int recv_errno_ = 0;
    int send_errno_ = 0;
    std::optional<std::uint16_t> close_code_;
    bool bad_close_ = false;
    // The data message being received, put together here rather than by the library, which would
    // copy it once more and check a text's UTF-8 a byte at a time.
    size_t max_message_;
    std::string message_;
    bool control_frame_ = false;
    bool text_ = false;  // the message being received was sent as text
    // The frame header being read, and what is left of the payload after it.
    uint8_t head_[14] = {};
    size_t head_size_ = 0;
    std::uint64_t payload_left_ = 0;
    std::deque<bool> texts_;  // for each message started in bytes the library has not reached: text?
    bool refused_ = false;  // past the limit, or a text that is not UTF-8: the rest is not kept
    const std::function<void(std::string_view, bool)>* on_message_ = nullptr;
};

struct HandshakeFailure {
    std::optional<std::uint16_t> status;  // the HTTP status when the daemon answered other than 101
};

// The client handshake for "ws://localhost" + path on `conn` (no Authorization header; the token goes
// as the first message). Gives the bytes that followed the answer's head. An answer whose head runs past
// kMaxHead fails it.
std::expected<std::string, HandshakeFailure> client_handshake(Conn& conn, std::string_view path);

// The value of Sec-WebSocket-Accept for a key.
std::string websocket_accept(std::string_view key);

// Gives the page a stream id and starts the stream's thread; "not a daemon route: ..." uses no id.
std::expected<std::uint32_t, std::string> daemon_stream_open(const Engine& engine, std::string_view path,
                                                            shell::ChannelPtr channel);

// Ends one stream; an unknown id does nothing.
void daemon_stream_close(const Engine& engine, std::uint32_t id);

}  // namespace velmora::daemon
