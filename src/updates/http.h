#pragma once
// What the update layer fetches: feeds and packages, over HTTPS (plain HTTP only to 127.0.0.1).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace velmora::updates {

// Called once per piece received: the piece's length and the length the server announced, if any.
using OnChunk = std::function<void(size_t length, std::optional<uint64_t> total)>;

struct HttpAnswer {
    long status = 0;
    std::string body;
};

// Bounds on one transfer, so that neither a huge answer nor a server that trickles can hold the one
// install slot for ever.
struct Limits {
    uint64_t max_bytes;                   // an announced length above this is refused at once
    long low_speed_bytes;                 // less than this many bytes a second ...
    std::chrono::seconds low_speed_time;  // ... for this long gives the transfer up
    std::chrono::seconds deadline;        // the whole transfer, connection included
};

struct TransferLimits {
    Limits feed;
    Limits package;
};

TransferLimits transfer_limits();
// Tests shorten the limits; nothing else changes them.
void set_transfer_limits(const TransferLimits& limits);

struct DownloadFailure {
    std::string text;
    int write_error = 0;  // errno of a failed write to the file, 0 when the transfer itself failed
};

// Parses `url` (the URL parser's error text on failure) and applies the transport rule.
std::expected<std::string, std::string> check_address(const std::string& url);

// One GET of an address that passed check_address, its body kept in memory (within the feed limits);
// redirects are followed to HTTPS addresses only.
std::expected<HttpAnswer, std::string> http_get(const std::string& url);

// One GET whose body goes to `fd` piece by piece, within the package limits; the answer's status. The body
// of an answer outside 200-299 is neither written nor reported to `on_chunk`.
std::expected<long, DownloadFailure> http_download(const std::string& url, int fd, const OnChunk& on_chunk);

// The standard reason phrase of an HTTP status ("" when unknown).
std::string reason_phrase(long status);

}  // namespace velmora::updates
