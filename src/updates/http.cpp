/*
 * Fetches one URL with libcurl, into a string or an open file descriptor, under limits on size,
 * speed and time. http_get and http_download each copy the limits, fill in a Transfer and pass it
 * to perform, which sets up the handle; libcurl then calls on_write with the pieces of the body.
 * on_write enforces the size and leaves its reason in the Transfer, where perform looks before it
 * reads libcurl's own result. An HTTP error status still counts as a finished transfer, so callers
 * must look at the status. Neither fetch calls check_address, so the caller has to do that first.
 */
#include "updates/http.h"

#include <curl/curl.h>
#include <glib.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace velmora::updates {
namespace {

// call_once lets any number of threads start transfers together: one runs curl_global_init and the
// others wait for it to finish.
void init_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A package holds the engine bundle too, so it may be large; nothing velmora ships comes near 1 GiB.
TransferLimits limits_now{
    {1 << 20, 1024, std::chrono::seconds(60), std::chrono::seconds(120)},
    {uint64_t{1} << 30, 1024, std::chrono::seconds(60), std::chrono::hours(2)},
};
// Guards limits_now. It is held only while the struct is copied in or out, never during a
// transfer.
std::mutex limits_mutex;

// Whole mebibytes are shown as MiB and other sizes as bytes: 1048576 gives "1 MiB", 1 << 30 gives
// "1024 MiB" and 1048577 gives "1048577 bytes".
std::string size_text(uint64_t bytes) {
    if (bytes >= (1 << 20) && bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

std::string too_large(const Limits& limits) {
    return "the answer is larger than the " + size_text(limits.max_bytes) + " allowed";
}

// State shared by perform and on_write for one transfer. When body is null the bytes go to fd, so
// one of the two must be set. The references and pointers belong to the caller and must outlive
// the call to perform.
struct Transfer {
    // Set by perform, which frees the handle on return, so it is usable only by on_write during
    // the transfer.
    CURL* curl;
    const Limits& limits;
    std::string* body = nullptr;  // the answer kept in memory, or
    int fd = -1;                  // written to this file
    const OnChunk* on_chunk = nullptr;
    // Body bytes accepted so far; on_write keeps this at or below limits.max_bytes.
    uint64_t received = 0;
    std::optional<std::string> failure;
    int write_error = 0;
};

// write may take only part of the data: if 4096 of 16384 bytes go out, the loop continues with the
// remaining 12288. A call interrupted by a signal is repeated. On a write error errno is left for
// the caller to read.
bool write_all(int fd, const char* data, size_t n) {
    while (n) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The body callback. Returning n accepts the piece; returning 0 for a non-empty piece makes
// libcurl abort, and `failure` then carries the real reason.
size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    // Nothing thrown may unwind through libcurl: the transfer stops and reports the reason instead.
    try {
        long status = 0;
        // Returning n for an error page discards the bytes but lets the transfer finish, so that
        // perform can still hand back the status, such as 404.
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        // An error page is not the package: it is neither kept nor counted as progress.
        if (status < 200 || status > 299) return n;
        // Subtracting cannot wrap, because received never passes max_bytes, whereas adding n to
        // received could overflow. With a limit of 1048576 and 1048000 received, a piece of 576
        // bytes fits and one of 577 is refused. This also catches answers that announce no length.
        if (n > t->limits.max_bytes - t->received) {
            t->failure = too_large(t->limits);
            return 0;
        }
        t->received += n;
        if (t->body) {
            t->body->append(data, n);
        } else if (!write_all(t->fd, data, n)) {
            // Kept as a number besides the text, so that http_download can tell a failed write
            // from a failed transfer.
            t->write_error = errno;
            t->failure = std::strerror(errno);
            return 0;
        }
        if (t->on_chunk && *t->on_chunk) {
            // libcurl gives -1 when the server announced no length. The test for a negative value
            // keeps that from becoming a huge unsigned total.
            curl_off_t length = -1;
            std::optional<uint64_t> total;
            if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
                total = static_cast<uint64_t>(length);
            (*t->on_chunk)(n, total);
        }
    } catch (const std::exception& e) {
        t->failure = e.what();
        return 0;
    }
    return n;
}

// Runs one GET into `t`; the status, or why it failed.
std::expected<long, std::string> perform(const std::string& url, Transfer& t) {
    init_curl();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::unexpected(std::string("couldn't start a download"));
    // on_write needs the handle to ask for the status and the length, so it must be in place
    // before curl_easy_perform.
    t.curl = curl.get();
    const Limits& limits = t.limits;
    char error[CURL_ERROR_SIZE] = {0};
    // curl_easy_setopt is variadic and converts nothing, so numeric options must be passed as
    // exactly long or curl_off_t; hence the 1L literals and the casts.
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
    // Plain HTTP is possible for the first request only; a redirect to it makes the transfer fail.
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Keeps libcurl from using signals for its timeouts, which is not workable in a program with
    // several threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "velmora-desktop");
    // Connecting gets at most 30 seconds, or the whole deadline if that is shorter: a deadline of
    // 120 seconds gives 30000 ms, one of 5 seconds gives 5000 ms.
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min<std::chrono::seconds>(limits.deadline, std::chrono::seconds(30)).count() * 1000));
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limits.deadline.count() * 1000));
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
    // An announced length over the limit is refused before any of the body is read.
    curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
    CURLcode rc = curl_easy_perform(curl.get());
    // This must come before the tests of rc: when on_write stops a transfer, libcurl reports only
    // a general write error.
    if (t.failure) return std::unexpected(*t.failure);
    if (rc == CURLE_FILESIZE_EXCEEDED) return std::unexpected(too_large(limits));
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        // libcurl tells the two limits apart only in its message.
        if (std::string_view(error).starts_with("Operation too slow"))
            return std::unexpected("the server sent less than " + std::to_string(limits.low_speed_bytes) +
                                   " bytes a second for " + std::to_string(limits.low_speed_time.count()) + " seconds");
        return std::unexpected("it took longer than " + std::to_string(limits.deadline.count()) + " seconds");
    }
    // The error buffer can stay empty even on failure, and then the general text for the code is
    // used.
    if (rc != CURLE_OK) return std::unexpected(std::string(error[0] ? error : curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
}

}  // namespace

// Returns the address unchanged when it is allowed. The loopback exception compares the host
// literally, so "localhost" over plain HTTP is refused, while the port plays no part.
std::expected<std::string, std::string> check_address(const std::string& url) {
    GError* error = nullptr;
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, &error);
    if (!uri) {
        std::string text = error && error->message ? error->message : "not a URL";
        if (error) g_error_free(error);
        return std::unexpected(text);
    }
    // Copied into strings because GLib's getters return pointers into `uri`, which is released
    // just below.
    std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
    std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    g_uri_unref(uri);
    for (auto& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
    if (scheme == "https" && !host.empty()) return url;
    // Plain HTTP is kept for this machine's own loopback address, where nothing travels over a network.
    if (scheme == "http" && host == "127.0.0.1") return url;
    return std::unexpected("updates are fetched over HTTPS only, not from " + url);
}

// Returns a copy, so a later set_transfer_limits affects new transfers and not one already
// running.
TransferLimits transfer_limits() {
    std::lock_guard<std::mutex> l(limits_mutex);
    return limits_now;
}

void set_transfer_limits(const TransferLimits& limits) {
    std::lock_guard<std::mutex> l(limits_mutex);
    limits_now = limits;
}

// A status outside 200-299 still gives an HttpAnswer, with an empty body, because on_write drops
// error pages.
std::expected<HttpAnswer, std::string> http_get(const std::string& url) {
    const Limits limits = transfer_limits().feed;
    HttpAnswer answer;
    Transfer t{nullptr, limits};
    t.body = &answer.body;
    auto status = perform(url, t);
    if (!status) return std::unexpected(status.error());
    answer.status = *status;
    return answer;
}

// The descriptor stays open and remains the caller's. After a failure it may already hold part of
// the body, since pieces are written as they arrive.
std::expected<long, DownloadFailure> http_download(const std::string& url, int fd, const OnChunk& on_chunk) {
    const Limits limits = transfer_limits().package;
    Transfer t{nullptr, limits};
    t.fd = fd;
    // Only the address is kept. An empty function is allowed, as on_write tests it before calling.
    t.on_chunk = &on_chunk;
    auto status = perform(url, t);
    if (!status) return std::unexpected(DownloadFailure{status.error(), t.write_error});
    return *status;
}

// The table is built on the first call and kept. A status it lacks, such as 299, gives an empty
// string and not an error.
std::string reason_phrase(long status) {
    static const std::map<long, const char*> phrases = {
        {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
        {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
        {206, "Partial Content"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
        {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
        {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
        {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
        {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {511, "Network Authentication Required"}};
    auto it = phrases.find(status);
    return it == phrases.end() ? "" : it->second;
}

}  // namespace velmora::updates
