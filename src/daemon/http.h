#pragma once
// The engine link's HTTP/1.1 client pieces: one connection per request to the daemon's Unix socket or
// 127.0.0.1 port, the route check shared with the stream relay, and the answer reader.
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/info.h"
#include "util/base64.h"
#include "util/fd.h"
#include "util/json.h"

namespace velmora::daemon {

// The answer to one engine request. Every status is a result; the page interprets it.
struct Reply {
    std::uint16_t status = 0;
    std::string body;

    util::Json to_json() const { return util::Json{{"status", status}, {"body", body}}; }
    // The same, taking the body over rather than copying it (an answer may be tens of megabytes).
    util::Json into_json() && {
        util::Json out = util::Json::object();
        out["status"] = status;
        out["body"] = std::move(body);
        return out;
    }
};

// What kind of fault ended an exchange; the request's retry rule looks only at this.
enum class FaultKind {
    connection_reset,
    connection_aborted,
    not_connected,
    broken_pipe,
    unexpected_eof,
    invalid_data,
    not_found,
    write_zero,
    would_block,
    timed_out,
    interrupted,
    other,
};

struct Fault {
    FaultKind kind = FaultKind::other;
    std::string text;
};

// What one exchange with the daemon may cost at most. An engine that trickles or floods its answer is
// cut off with a clear error instead of holding a request slot for ever or filling memory.
struct Limits {
    // From the first byte written to the last byte of the answer, on top of the 60 s silence rule.
    std::chrono::milliseconds exchange = std::chrono::seconds(120);
    // The body of one answer, decoded (after chunking) or as framed by its length or its end.
    size_t body = size_t{128} << 20;
    // One WebSocket message of the event stream, fragments together.
    size_t message = size_t{64} << 20;
};

// The head of an answer (status line and header lines) may be no longer than this.
inline constexpr size_t kMaxHead = 64 * 1024;

// A size for an error text: "64 KiB", "128 MiB", else a count of bytes.
std::string size_text(size_t bytes);

// The five kinds a GET may be retried for: the daemon went away under the request.
bool retryable(FaultKind kind);

// A fault from a failed system call: the kind from errno, the text its strerror description.
Fault system_fault(int error);

// One connection to the daemon. Owns its descriptor (close-on-exec from birth).
class Conn {
public:
    Conn() = default;
    explicit Conn(int fd) : fd_(fd) {}

    // The daemon's Unix socket when it has one, else TCP to 127.0.0.1 at its port.
    static std::expected<Conn, Fault> connect(const DaemonInfo& info);
    static std::expected<Conn, Fault> connect_unix(const std::string& path);
    static std::expected<Conn, Fault> connect_tcp(std::uint16_t port);

    int fd() const { return fd_.get(); }
    // From now on no read or write waits past `deadline`; one that would fails with a timed-out fault
    // carrying `text`. The read and write timeouts still bound each silence on their own.
    void set_deadline(std::chrono::steady_clock::time_point deadline, std::string text);
    // Writes every byte, again after an interrupted write; "failed to write whole buffer" when a write
    // accepts nothing.
    std::expected<void, Fault> write_all(std::string_view bytes);
    // One read of at most `size` bytes into `out`; 0 is the end of input.
    std::expected<size_t, Fault> read(char* out, size_t size);
    std::expected<void, Fault> set_read_timeout(std::chrono::milliseconds timeout);
    std::expected<void, Fault> set_write_timeout(std::chrono::milliseconds timeout);
    // Shuts down both directions; a fault is ignored.
    void shutdown();
    // A second descriptor of the same connection (close-on-exec).
    std::expected<Conn, Fault> duplicate() const;

private:
    // Narrows the socket's timeout `option` to what is left before the deadline; a fault when none is.
    std::expected<void, Fault> before_wait(int option);
    // After a timed-out wait: the deadline's fault when it has passed, else `fault` unchanged.
    Fault after_timeout(Fault fault) const;

    util::Fd fd_;
    std::chrono::milliseconds read_timeout_{0};
    std::chrono::milliseconds write_timeout_{0};
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::string deadline_text_;
};

// A parsed response head: the status, the header lines in order and the head's length in bytes.
struct ResponseHead {
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    size_t length = 0;

    // The first header named `name` (ASCII case ignored), its value decoded lossily and lower-cased.
    std::optional<std::string> header(std::string_view name) const;
    // The same header's value exactly as sent.
    std::optional<std::string> raw_header(std::string_view name) const;
};

enum class HeadState { complete, incomplete, faulty };

struct HeadParse {
    HeadState state = HeadState::incomplete;
    ResponseHead head;
    std::string error;  // the parser's description when faulty
};

// Parses the start of `bytes` as an HTTP/1 response head with room for 64 header lines.
HeadParse parse_response(std::string_view bytes);

// Follows a head as its bytes arrive, looking at each byte once, and tells when parse_response has
// something to say: the head has ended, or it already has too many lines. Parsing after every read
// instead would cost the square of the head's size.
class HeadScan {
public:
    // `bytes`: all that has arrived so far (what was given before, and more after it).
    bool ready(std::string_view bytes);

private:
    size_t line_ = 0;     // where the line being read starts
    size_t scanned_ = 0;  // bytes already searched for its end
    size_t lines_ = 0;    // header lines seen
    bool first_ = true;   // still on the status line
    bool ready_ = false;
};

// Nothing, or "not a daemon route: " and the quoted path. A "." or ".." segment, written as it is or
// percent-encoded, is not a route: the daemon would resolve it to a path outside "/v1/".
std::expected<void, std::string> check_route(std::string_view path);

// The body of a chunked answer: "bad chunked answer from the daemon" or "the daemon's answer ended early".
std::expected<std::string, std::string> dechunk(std::string_view bytes);

// Decodes a chunked body as its bytes arrive, so that each byte is looked at once however the answer
// is cut into reads.
class ChunkDecoder {
public:
    enum class State { more, done, bad, too_large };

    // `max_body`: the decoded body may not grow past this.
    explicit ChunkDecoder(size_t max_body = SIZE_MAX) : max_body_(max_body) {}

    // Appends the chunk data among `bytes` to `body`. After `done`, `bad` or `too_large` the decoder
    // takes nothing more; bytes after the zero-size chunk line are never examined.
    State feed(std::string_view bytes, std::string& body);
    // The fault text when the input ended before `done`.
    std::string ended_early() const;

private:
    enum class Phase { size_line, data, data_end, done };
    Phase phase_ = Phase::size_line;
    std::string line_;
    std::uint64_t left_ = 0;  // data bytes still to come, or bytes after the data still to skip
    size_t max_body_;
};

// A content-length value as a length: Unicode white space trimmed, one optional "+", decimal digits
// only, no overflow; anything else is no length.
std::optional<std::uint64_t> content_length(std::string_view value);

// Reads one answer to its end on `conn` (by content-length, chunked, or to the end of input) and shuts
// the connection down. A head past kMaxHead or a body past `limits.body` is refused as soon as it shows.
std::expected<Reply, Fault> read_reply(Conn& conn, const Limits& limits = {});

// The request head: request line, Host, Authorization, Accept, Connection, and for every method but GET
// Content-Type and Content-Length.
std::string request_head(std::string_view method, std::string_view path, std::string_view token, size_t body_length);

using util::base64;
using util::base64_append;

// The quoted form used in the engine link's error texts.
std::string quoted(std::string_view text);

}  // namespace velmora::daemon
