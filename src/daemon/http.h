#pragma once
// The engine link's HTTP/1.1 client pieces: one connection per request to the daemon's Unix socket or
// 127.0.0.1 port, the route check shared with the stream relay, the answer reader, and the Base64
// encoder used for every byte payload sent to the page.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/info.h"
#include "util/fd.h"
#include "util/json.h"

namespace velmora::daemon {

// The answer to one engine request. Every status is a result; the page interprets it.
struct Reply {
    std::uint16_t status = 0;
    std::string body;

    util::Json to_json() const { return util::Json{{"status", status}, {"body", body}}; }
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
    util::Fd fd_;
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

// Nothing, or "not a daemon route: " and the quoted path.
std::expected<void, std::string> check_route(std::string_view path);

// The body of a chunked answer: "bad chunked answer from the daemon" or "the daemon's answer ended early".
std::expected<std::string, std::string> dechunk(std::string_view bytes);

// A content-length value as a length: Unicode white space trimmed, one optional "+", decimal digits
// only, no overflow; anything else is no length.
std::optional<std::uint64_t> content_length(std::string_view value);

// Reads one answer to its end on `conn` (by content-length, chunked, or to the end of input) and shuts
// the connection down.
std::expected<Reply, Fault> read_reply(Conn& conn);

// The request head: request line, Host, Authorization, Accept, Connection, and for every method but GET
// Content-Type and Content-Length.
std::string request_head(std::string_view method, std::string_view path, std::string_view token, size_t body_length);

// Standard Base64 (RFC 4648) with padding and no line breaks.
std::string base64(std::string_view bytes);
// The same, appended to `out` without an intermediate copy (the terminal views' output path).
void base64_append(std::string& out, std::string_view bytes);

// The quoted form used in the engine link's error texts.
std::string quoted(std::string_view text);

}  // namespace velmora::daemon
