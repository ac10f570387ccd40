#pragma once
// What the update layer fetches: feeds and packages, over HTTPS (plain HTTP only to 127.0.0.1).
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

// Parses `url` (the URL parser's error text on failure) and applies the transport rule.
std::expected<std::string, std::string> check_address(const std::string& url);

// One GET of an address that passed check_address; redirects are followed to HTTPS addresses only.
std::expected<HttpAnswer, std::string> http_get(const std::string& url, const OnChunk& on_chunk = {});

// The standard reason phrase of an HTTP status ("" when unknown).
std::string reason_phrase(long status);

}  // namespace velmora::updates
