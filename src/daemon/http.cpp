/*
 * Speaks the client side of HTTP/1.1 over a Unix or loopback TCP socket. Conn wraps the socket and
 * bounds each wait by a silence timeout and an optional deadline for the whole exchange. A caller
 * checks the path with check_route, writes request_head and the body, then calls read_reply, which
 * gathers the head, lets libsoup parse it, reads the body by chunks, by length or until the
 * connection closes, and shuts the connection down. Failures travel as a Fault, whose kind tells
 * the caller through retryable() whether the connection itself broke.
 */
#include "daemon/http.h"

#include <glib.h>

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <libsoup/soup.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "util/text.h"

namespace velmora::daemon {
namespace {

constexpr size_t kReadBlock = 16384;
// Counted without the status line: 64 header lines pass, and the 65th makes the head faulty.
constexpr size_t kMaxHeaderLines = 64;

// Decodes one UTF-8 character at `i` (advancing it); invalid bytes come back as U+FFFD, one byte each.
char32_t next_char(std::string_view s, size_t& i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // n is the number of continuation bytes. 0xC0 and 0xC1 could only begin overlong forms, so
    // they count as invalid. For C3 A9, n is 1, the mask 0x1F leaves 3, and (3 << 6) | 0x29 gives
    // U+00E9.
    size_t n = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC2 ? 1 : 0;
    if (n == 0 || b0 > 0xF4 || s.size() - i <= n) {
        ++i;
        return 0xFFFD;
    }
    char32_t c = b0 & (0x7F >> (n + 1));
    for (size_t k = 1; k <= n; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            // Only the first byte is given up, so a valid character that follows a broken sequence
            // is still decoded.
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3F);
    }
    i += n + 1;
    return c;
}

// The characters of Unicode's White_Space property, tested without the C locale.
bool unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string ascii_lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

Fault fault(FaultKind kind, std::string text) { return Fault{kind, std::move(text)}; }

}  // namespace

// These kinds mean that the connection broke. Timeouts are left out, so a request that has used up
// its time is not sent again.
bool retryable(FaultKind kind) {
    switch (kind) {
        case FaultKind::connection_reset:
        case FaultKind::connection_aborted:
        case FaultKind::not_connected:
        case FaultKind::broken_pipe:
        case FaultKind::unexpected_eof:
            return true;
        default:
            return false;
    }
}

// Errors without a case here, ECONNREFUSED for one, become `other` and differ only in their text.
// EAGAIN is what a blocking socket reports when its timeout runs out, hence would_block.
Fault system_fault(int error) {
    FaultKind kind = FaultKind::other;
    switch (error) {
        case ECONNRESET: kind = FaultKind::connection_reset; break;
        case ECONNABORTED: kind = FaultKind::connection_aborted; break;
        case ENOTCONN: kind = FaultKind::not_connected; break;
        case EPIPE: kind = FaultKind::broken_pipe; break;
        case ENOENT: kind = FaultKind::not_found; break;
        case EAGAIN: kind = FaultKind::would_block; break;
        case ETIMEDOUT: kind = FaultKind::timed_out; break;
        case EINTR: kind = FaultKind::interrupted; break;
        default: break;
    }
    return Fault{kind, ::strerror(error)};
}

// --- Conn ---------------------------------------------------------------------------------------------

std::expected<Conn, Fault> Conn::connect(const DaemonInfo& info) {
    // A daemon that offers both transports is reached through its socket; the port is used only
    // without one.
    if (info.socket) return connect_unix(info.socket->string());
    if (info.port) return connect_tcp(*info.port);
    return std::unexpected(fault(FaultKind::not_found, "the daemon listens on no transport this app can use"));
}

std::expected<Conn, Fault> Conn::connect_unix(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // ">=" keeps one byte free for the closing NUL. On Linux, where sun_path holds 108 bytes, the
    // longest path is 107.
    if (path.size() >= sizeof addr.sun_path)
        return std::unexpected(fault(FaultKind::other, "path must be shorter than SUN_LEN"));
    std::memcpy(addr.sun_path, path.data(), path.size());
    Conn conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!conn.fd_) return std::unexpected(system_fault(errno));
    // The length runs up to and including the NUL, which is already there because `addr` starts
    // zeroed.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    while (::connect(conn.fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        if (errno != EINTR) return std::unexpected(system_fault(errno));
    }
    return conn;
}

std::expected<Conn, Fault> Conn::connect_tcp(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Only the port comes from the daemon's info; the host is fixed to this machine.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Conn conn(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!conn.fd_) return std::unexpected(system_fault(errno));
    if (::connect(conn.fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINTR) return std::unexpected(system_fault(errno));
        // An interrupted connect goes on in the background: wait until it has finished.
        pollfd p{conn.fd_.get(), POLLOUT, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        // poll also returns when the connect has failed, so the outcome has to be fetched from
        // SO_ERROR.
        int error = 0;
        socklen_t elen = sizeof error;
        ::getsockopt(conn.fd_.get(), SOL_SOCKET, SO_ERROR, &error, &elen);
        if (error != 0) return std::unexpected(system_fault(error));
    }
    // The head and the body are sent by separate writes. Without this option the second small
    // write could be held back until the first is acknowledged.
    int one = 1;
    ::setsockopt(conn.fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return conn;
}

std::expected<void, Fault> Conn::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // Asked before each send, since a large body takes several and the time left shrinks in
        // between. An interrupted send comes back through here too.
        if (auto ready = before_wait(SO_SNDTIMEO); !ready) return std::unexpected(ready.error());
        // MSG_NOSIGNAL turns a closed peer into EPIPE; without it SIGPIPE would end the whole
        // process by default.
        ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            int error = errno;
            if (error == EINTR) continue;
            if (error == EAGAIN || error == ETIMEDOUT) return std::unexpected(after_timeout(system_fault(error)));
            return std::unexpected(system_fault(error));
        }
        if (n == 0) return std::unexpected(fault(FaultKind::write_zero, "failed to write whole buffer"));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Makes a single recv, so it may return fewer bytes than asked for, and 0 means the peer has
// closed its side. An interruption is handed back as a fault; read_some is the caller that repeats
// it.
std::expected<size_t, Fault> Conn::read(char* out, size_t size) {
    if (auto ready = before_wait(SO_RCVTIMEO); !ready) return std::unexpected(ready.error());
    ssize_t n = ::recv(fd_.get(), out, size, 0);
    if (n < 0) {
        int error = errno;
        if (error == EAGAIN || error == ETIMEDOUT) return std::unexpected(after_timeout(system_fault(error)));
        return std::unexpected(system_fault(error));
    }
    return static_cast<size_t>(n);
}

static std::expected<void, Fault> set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 µs. A timeout of zero means to the socket that it may wait
    // without limit.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(system_fault(errno));
    return {};
}

std::expected<void, Fault> Conn::set_read_timeout(std::chrono::milliseconds timeout) {
    // Remembered as well as set, because before_wait overwrites the socket option with shorter
    // times and needs the original value for the next wait.
    read_timeout_ = timeout;
    return set_timeout(fd_.get(), SO_RCVTIMEO, timeout);
}

std::expected<void, Fault> Conn::set_write_timeout(std::chrono::milliseconds timeout) {
    write_timeout_ = timeout;
    return set_timeout(fd_.get(), SO_SNDTIMEO, timeout);
}

void Conn::set_deadline(std::chrono::steady_clock::time_point deadline, std::string text) {
    deadline_ = deadline;
    deadline_text_ = std::move(text);
}

// Called before each blocking send or receive. Without a deadline it leaves the socket's own
// timeout as it was set.
std::expected<void, Fault> Conn::before_wait(int option) {
    if (!deadline_) return {};
    // Rounded up: with 0.4 ms left, cutting down would give 0, which the check below would take as
    // an expired deadline although time remains.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return std::unexpected(fault(FaultKind::timed_out, deadline_text_));
    auto silence = option == SO_RCVTIMEO ? read_timeout_ : write_timeout_;
    // Each wait gets the smaller of the silence rule and what is left of the exchange.
    return set_timeout(fd_.get(), option, silence.count() > 0 && silence < left ? silence : left);
}

Fault Conn::after_timeout(Fault f) const {
    // The socket reports the same error for both limits, so the clock decides: past the deadline
    // the caller gets its text, otherwise the plain timeout fault.
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return fault(FaultKind::timed_out, deadline_text_);
    return f;
}

void Conn::shutdown() {
    // Acts on the connection and not just on this descriptor, so a thread blocked in a read on a
    // duplicate wakes up too. The descriptor stays open.
    if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

std::expected<Conn, Fault> Conn::duplicate() const {
    // Both descriptors refer to one socket. Close-on-exec is set in the same call, so a child
    // started at that moment by another thread cannot inherit the copy.
    int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(system_fault(errno));
    return Conn(fd);
}

// --- the answer -----------------------------------------------------------------------------------------

std::optional<std::string> ResponseHead::header(std::string_view name) const {
    // The first header of that name wins. The value comes back in lower case for comparing;
    // raw_header gives it unchanged.
    for (const auto& [n, v] : headers)
        if (ascii_iequal(n, name)) return ascii_lower(util::lossy_utf8(v));
    return std::nullopt;
}

std::optional<std::string> ResponseHead::raw_header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (ascii_iequal(n, name)) return v;
    return std::nullopt;
}

HeadParse parse_response(std::string_view bytes) {
    HeadParse out;
    // Find the empty line that ends the head, counting header lines on the way.
    size_t at = 0, lines = 0, end = std::string_view::npos;
    bool first = true;
    while (true) {
        size_t nl = bytes.find('\n', at);
        if (nl == std::string_view::npos) break;
        size_t len = nl - at;
        // Lines may end in CR LF or in a bare LF. "HTTP/1.1 200 OK", "A: b" and an empty line,
        // each with CR LF, give lines = 1 and end = 25.
        if (len > 0 && bytes[nl - 1] == '\r') --len;
        // An empty first line does not end the head, as no status line has been seen yet.
        if (len == 0 && !first) {
            end = nl + 1;
            break;
        }
        if (!first) ++lines;
        first = false;
        at = nl + 1;
    }
    // Tested before completeness, so a head with too many lines is refused even when its end has
    // not arrived.
    if (lines > kMaxHeaderLines) {
        out.state = HeadState::faulty;
        out.error = "too many headers";
        return out;
    }
    if (end == std::string_view::npos) {
        out.state = HeadState::incomplete;
        return out;
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    guint status = 0;
    SoupHTTPVersion version;
    char* reason = nullptr;
    gboolean ok = soup_headers_parse_response(bytes.data(), static_cast<int>(end), headers, &version, &status, &reason);
    g_free(reason);
    // The status is stored in 16 bits below; a larger number would be cut to a different status.
    if (!ok || status > 0xFFFF) {
        soup_message_headers_unref(headers);
        out.state = HeadState::faulty;
        out.error = "invalid response head";
        return out;
    }
    // The iterator's names and values belong to `headers`, so the loop must finish before the
    // unref.
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name;
    const char* value;
    while (soup_message_headers_iter_next(&iter, &name, &value)) out.head.headers.emplace_back(name, value);
    soup_message_headers_unref(headers);
    out.state = HeadState::complete;
    out.head.status = static_cast<std::uint16_t>(status);
    out.head.length = end;
    return out;
}

// True means that parsing is worthwhile: the head has ended or has too many lines. line_ is the
// start of the current line and scanned_ is how far the search has come, so no byte is searched
// twice. This needs the same buffer on each call, grown only at its end.
bool HeadScan::ready(std::string_view bytes) {
    // The same walk as parse_response's, resumed where the last bytes ended.
    while (!ready_) {
        size_t nl = bytes.find('\n', std::max(line_, scanned_));
        if (nl == std::string_view::npos) {
            scanned_ = bytes.size();
            return false;
        }
        size_t len = nl - line_;
        if (len > 0 && bytes[nl - 1] == '\r') --len;
        if (len == 0 && !first_) ready_ = true;
        if (!first_) ++lines_;
        first_ = false;
        line_ = scanned_ = nl + 1;
        if (lines_ > kMaxHeaderLines) ready_ = true;
    }
    return true;
}

namespace {

int hex_value(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// Whether the path (its query aside) holds a "." or ".." segment once percent-escapes are decoded; an
// encoded "/" counts as a separator, since a daemon may decode it before it resolves the path.
bool has_dot_segment(std::string_view path) {
    // The query is cut off first, since dots in it do not change which resource the path names.
    path = path.substr(0, path.find('?'));
    std::string decoded;
    decoded.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        int hi = 0, lo = 0;
        // An escape that is cut short or not hexadecimal stays as written. Decoding happens once:
        // "/v1/%2e%2e%2fx" becomes "/v1/../x" and is refused, while "%252e" becomes the plain text
        // "%2e".
        if (path[i] == '%' && i + 2 < path.size() && (hi = hex_value(path[i + 1])) >= 0 &&
            (lo = hex_value(path[i + 2])) >= 0) {
            decoded += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            decoded += path[i];
        }
    }
    size_t start = 0;
    while (start <= decoded.size()) {
        size_t end = decoded.find('/', start);
        if (end == std::string::npos) end = decoded.size();
        std::string_view segment = std::string_view(decoded).substr(start, end - start);
        // Only whole segments count, so "a..b" and "..." pass.
        if (segment == "." || segment == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::expected<void, std::string> check_route(std::string_view path) {
    bool ok = path.size() >= 4 && path.starts_with("/v1/");
    for (size_t i = 0; ok && i < path.size();) {
        char32_t c = next_char(path, i);
        // The path is copied into the request line as it is. A space would end it there, and a
        // line break would start a header of its own.
        if (unicode_space(c) || control(c)) ok = false;
    }
    if (!ok || has_dot_segment(path)) return std::unexpected("not a daemon route: " + quoted(path));
    return {};
}

namespace {

const char* const kBadChunk = "bad chunked answer from the daemon";
const char* const kEndedEarly = "the daemon's answer ended early";
// A chunk-size line, extensions included, may be no longer than this.
constexpr size_t kMaxChunkLine = 4096;

// The size on a whole chunk-size line (ending in its first line feed): hexadecimal digits (at most 16),
// optional blanks, optional extensions after ";", CR LF. None when the line is faulty.
std::optional<std::uint64_t> chunk_size(std::string_view line) {
    size_t i = 0, digits = 0;
    std::uint64_t size = 0;
    for (int v; i < line.size() && (v = hex_value(line[i])) >= 0; ++i) {
        // Sixteen hexadecimal digits fill 64 bits; one more would push the top digit out. Leading
        // zeros count as digits too. "1a;x=y" with CR LF gives 26.
        if (++digits > 16) return std::nullopt;
        size = (size << 4) | static_cast<std::uint64_t>(v);
    }
    if (digits == 0) return std::nullopt;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i < line.size() && line[i] == ';') {
        // Extensions run to the line's end; the line feed that ends this line may not come before a CR.
        while (i < line.size() && line[i] != '\r') {
            if (line[i] == '\n') return std::nullopt;
            ++i;
        }
    }
    // What is left must be exactly CR LF.
    if (line.size() - i != 2 || line[i] != '\r') return std::nullopt;
    return size;
}

}  // namespace

// Takes the bytes in pieces of whatever size and keeps its place in phase_, line_ and left_.
// "3\r\nabc\r\n0\r\n" passes through size_line, data and data_end and ends with "abc" in the body,
// however it is split. Whatever follows the zero-size line is ignored.
ChunkDecoder::State ChunkDecoder::feed(std::string_view bytes, std::string& body) {
    while (true) {
        switch (phase_) {
            case Phase::done:
                return State::done;
            case Phase::size_line: {
                size_t nl = bytes.find('\n');
                size_t take = nl == std::string_view::npos ? bytes.size() : nl + 1;
                // Counts the part kept from earlier calls, so a line that never ends cannot grow
                // without bound.
                if (line_.size() + take > kMaxChunkLine) return State::bad;
                line_.append(bytes.substr(0, take));
                bytes.remove_prefix(take);
                if (nl == std::string_view::npos) return State::more;
                auto size = chunk_size(line_);
                line_.clear();
                if (!size) return State::bad;
                if (*size == 0) {
                    phase_ = Phase::done;
                    return State::done;
                }
                // Compares with the room left instead of adding, because a huge chunk size could
                // wrap around. With a limit of 10 and 8 bytes held, a chunk of 3 is too large. The
                // min keeps the subtraction from going below zero.
                if (*size > max_body_ - std::min(max_body_, body.size())) return State::too_large;
                left_ = *size;
                phase_ = Phase::data;
                break;
            }
            case Phase::data: {
                size_t take = static_cast<size_t>(std::min<std::uint64_t>(left_, bytes.size()));
                body.append(bytes.substr(0, take));
                bytes.remove_prefix(take);
                left_ -= take;
                if (left_ > 0) return State::more;
                // left_ now counts the CR LF that closes the chunk; it may arrive in a later
                // piece.
                left_ = 2;
                phase_ = Phase::data_end;
                break;
            }
            case Phase::data_end: {
                // The two bytes after the data are skipped without being examined.
                size_t take = static_cast<size_t>(std::min<std::uint64_t>(left_, bytes.size()));
                bytes.remove_prefix(take);
                left_ -= take;
                if (left_ > 0) return State::more;
                phase_ = Phase::size_line;
                break;
            }
        }
    }
}

std::string ChunkDecoder::ended_early() const {
    // The wording depends on the place: an end where a size line was due is a bad chunked answer,
    // an end within or just after the data is an answer cut short.
    return phase_ == Phase::size_line ? kBadChunk : kEndedEarly;
}

std::expected<std::string, std::string> dechunk(std::string_view bytes) {
    ChunkDecoder decoder;
    std::string body;
    switch (decoder.feed(bytes, body)) {
        case ChunkDecoder::State::done:
            return body;
        case ChunkDecoder::State::more:
            return std::unexpected(decoder.ended_early());
        // Covers too_large as well as bad, so both give the same text here.
        default:
            return std::unexpected(std::string(kBadChunk));
    }
}

std::string size_text(size_t bytes) {
    // Uses the largest unit that divides the number exactly, so nothing is rounded: 2048 is "2
    // KiB", but 1536 stays "1536 bytes".
    if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// None stands for a faulty or overflowing value. read_body treats that like a missing header and
// reads until the connection closes.
std::optional<std::uint64_t> content_length(std::string_view value) {
    // Trim Unicode white space at both ends.
    size_t first = value.size(), last = 0;
    for (size_t i = 0; i < value.size();) {
        size_t start = i;
        if (!unicode_space(next_char(value, i))) {
            if (first == value.size()) first = start;
            // i already stands behind the character, so `last` is an end position: " 42 " gives
            // first = 1 and last = 3.
            last = i;
        }
    }
    value = first == value.size() ? std::string_view() : value.substr(first, last - first);
    // One leading plus is accepted; "+" alone and "++5" give none.
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // The same as asking whether n * 10 + d exceeds the maximum, without overflowing in the
        // test: 1844674407370955161 can take a 5 but not a 6.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

namespace {

bool chunked(const ResponseHead& head) {
    auto te = head.header("transfer-encoding");
    // header() has lowered the case, so "Chunked" matches, and so does a list such as "gzip,
    // chunked".
    return te && te->find("chunked") != std::string::npos;
}

Fault too_large(size_t limit) {
    return fault(FaultKind::invalid_data, "the answer is larger than " + size_text(limit));
}

// One read that goes on after an interruption.
std::expected<size_t, Fault> read_some(Conn& conn, char* out, size_t size) {
    // Each repeat goes through Conn::read, so interruptions do not extend the deadline.
    auto n = conn.read(out, size);
    while (!n && n.error().kind == FaultKind::interrupted) n = conn.read(out, size);
    return n;
}

// The answer's body after its head (`rest`: the bytes already read past the head).
std::expected<std::string, Fault> read_body(Conn& conn, const ResponseHead& head, std::string_view rest,
                                            const Limits& limits) {
    std::string body;
    // Chunked framing goes before Content-Length when an answer carries both, as HTTP/1.1
    // requires.
    if (chunked(head)) {
        ChunkDecoder decoder(limits.body);
        std::string block(kReadBlock, '\0');
        // The read that completed the head may have brought body bytes along. They go first, and a
        // short answer may be finished without another read.
        auto state = decoder.feed(rest, body);
        while (state == ChunkDecoder::State::more) {
            auto n = read_some(conn, block.data(), block.size());
            if (!n) return std::unexpected(n.error());
            if (*n == 0) return std::unexpected(fault(FaultKind::invalid_data, decoder.ended_early()));
            state = decoder.feed(std::string_view(block.data(), *n), body);
        }
        if (state == ChunkDecoder::State::bad) return std::unexpected(fault(FaultKind::invalid_data, kBadChunk));
        if (state == ChunkDecoder::State::too_large) return std::unexpected(too_large(limits.body));
        return body;
    }
    if (auto length = head.header("content-length").and_then([](const std::string& v) { return content_length(v); })) {
        // Checked before the reserve, so an announced length over the limit allocates nothing.
        if (*length > limits.body) return std::unexpected(too_large(limits.body));
        const auto want = static_cast<size_t>(*length);
        body.reserve(want);
        body.append(rest.substr(0, want));
        while (body.size() < want) {
            size_t old = body.size();
            // Grows by one block at most, reads into the new tail and then cuts back to what
            // arrived. For 20000 bytes and full reads that is 16384, then 3616.
            body.resize(old + std::min(kReadBlock, want - old));
            auto n = read_some(conn, body.data() + old, body.size() - old);
            if (!n) return std::unexpected(n.error());
            body.resize(old + *n);
            if (*n == 0) return std::unexpected(fault(FaultKind::invalid_data, kEndedEarly));
        }
        return body;
    }
    // Neither length nor chunks: every byte until the daemon closes the connection.
    if (rest.size() > limits.body) return std::unexpected(too_large(limits.body));
    body.append(rest);
    while (true) {
        size_t old = body.size();
        body.resize(old + kReadBlock);
        auto n = read_some(conn, body.data() + old, kReadBlock);
        if (!n) return std::unexpected(n.error());
        body.resize(old + *n);
        // With no announced length, the close is the regular end of the body, not a fault as
        // above.
        if (*n == 0) return body;
        if (body.size() > limits.body) return std::unexpected(too_large(limits.body));
    }
}

std::expected<Reply, Fault> read_answer(Conn& conn, const Limits& limits) {
    // The head: parsed once it has ended (or shows too many lines).
    std::string buffer;
    HeadScan scan;
    HeadParse parsed;
    while (true) {
        if (scan.ready(buffer)) parsed = parse_response(buffer);
        // The size limit holds for a head that has ended and for one that has not; the second test
        // is what stops the buffer from growing while no end comes.
        if (parsed.state == HeadState::complete && parsed.head.length > kMaxHead) parsed.state = HeadState::faulty;
        if (parsed.state == HeadState::incomplete && buffer.size() > kMaxHead) parsed.state = HeadState::faulty;
        // An empty error means that the parser found nothing wrong, so the size limit was the
        // cause.
        if (parsed.state == HeadState::faulty && parsed.error.empty())
            parsed.error = "the head is larger than " + size_text(kMaxHead);
        if (parsed.state != HeadState::incomplete) break;
        size_t old = buffer.size();
        buffer.resize(old + kReadBlock);
        auto n = read_some(conn, buffer.data() + old, kReadBlock);
        if (!n) return std::unexpected(n.error());
        buffer.resize(old + *n);
        // The checks below tell an empty answer from one that broke off.
        if (*n == 0) break;
    }
    // Only an answer without a single byte gets the retryable kind. Once some bytes have come, an
    // early close is invalid_data and request() does not repeat it.
    if (buffer.empty())
        return std::unexpected(fault(FaultKind::unexpected_eof, "the daemon closed the connection without answering"));
    if (parsed.state == HeadState::faulty)
        return std::unexpected(fault(FaultKind::invalid_data, "bad answer from the daemon: " + parsed.error));
    if (parsed.state == HeadState::incomplete) return std::unexpected(fault(FaultKind::invalid_data, kEndedEarly));
    // The view points into `buffer`, which has to stay unchanged until read_body returns.
    auto body = read_body(conn, parsed.head, std::string_view(buffer).substr(parsed.head.length), limits);
    if (!body) return std::unexpected(body.error());
    Reply reply;
    reply.status = parsed.head.status;
    // Most answers are valid UTF-8: they move into the reply without a second copy.
    reply.body = util::valid_utf8(*body) ? std::move(*body) : util::lossy_utf8(*body);
    return reply;
}

}  // namespace

std::expected<Reply, Fault> read_reply(Conn& conn, const Limits& limits) {
    auto reply = read_answer(conn, limits);
    // Done after success and failure alike: a connection serves one exchange, as "Connection:
    // close" announces.
    conn.shutdown();
    return reply;
}

// Method, path and token are copied in unchanged, so the caller checks them beforehand;
// Engine::request does so for the method and the path.
std::string request_head(std::string_view method, std::string_view path, std::string_view token, size_t body_length) {
    std::string head;
    head.reserve(160 + path.size() + token.size());
    head.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
    head.append("Host: localhost\r\n");
    head.append("Authorization: Bearer ").append(token).append("\r\n");
    head.append("Accept: application/json\r\n");
    // Asks the daemon to close after its answer. Without that, a body with neither length nor
    // chunks would have no end that read_body could see.
    head.append("Connection: close\r\n");
    if (method != "GET") {
        head.append("Content-Type: application/json\r\n");
        // Written even for an empty body, as "Content-Length: 0", so the daemon does not wait for
        // more.
        head.append("Content-Length: ").append(std::to_string(body_length)).append("\r\n");
    }
    head.append("\r\n");
    return head;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        size_t start = i;
        char32_t c = next_char(text, i);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case 0: out += "\\0"; break;
            default:
                if (control(c)) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    // Copies the original bytes, not the decoded character, so invalid UTF-8
                    // passes through unchanged.
                    out.append(text.substr(start, i - start));
                }
        }
    }
    out += "\"";
    return out;
}

}  // namespace velmora::daemon
