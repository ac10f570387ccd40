// Chunked answers and daemon routes. The decoder sees an answer in whatever reads the socket gives, so it
// must decode the same however the bytes are cut; what it decodes is what a chunked encoder put in; and a
// route it lets through never climbs out of "/v1/".
#include <glib.h>

#include <cstdint>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "daemon/http.h"
#include "fuzz.h"

using namespace velmora::daemon;

namespace {

struct Decoded {
    ChunkDecoder::State state;
    std::string body;
    bool operator==(const Decoded&) const = default;
};

// Feeds `bytes` in pieces that end at the given cut points, stopping where the decoder stops taking.
Decoded decode(std::string_view bytes, const std::vector<size_t>& cuts, size_t limit = SIZE_MAX) {
    ChunkDecoder decoder(limit);
    Decoded out{ChunkDecoder::State::more, {}};
    size_t at = 0;
    for (size_t cut : cuts) {
        if (cut < at || cut > bytes.size()) continue;
        out.state = decoder.feed(bytes.substr(at, cut - at), out.body);
        at = cut;
        if (out.state != ChunkDecoder::State::more) return out;
    }
    out.state = decoder.feed(bytes.substr(at), out.body);
    return out;
}

void routes(std::string_view path) {
    if (!check_route(path)) return;
    FUZZ_CHECK(path.starts_with("/v1/"));
    std::string only_path(path.substr(0, path.find('?')));
    // Decoded by GLib, the path holds no "." or ".." segment a daemon would resolve.
    if (char* plain = g_uri_unescape_string(only_path.c_str(), nullptr)) {
        std::string_view p(plain);
        size_t start = 0;
        while (start <= p.size()) {
            size_t end = std::min(p.find('/', start), p.size());
            auto segment = p.substr(start, end - start);
            FUZZ_CHECK(segment != "." && segment != "..");
            start = end + 1;
        }
        g_free(plain);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view whole = fuzz::text_of(data, size);
    routes(whole);

    // 1. The input as a chunked body, cut anywhere.
    if (size <= 4096) {
        Decoded at_once = decode(whole, {});
        auto plain = dechunk(whole);
        FUZZ_CHECK(plain.has_value() == (at_once.state == ChunkDecoder::State::done));
        if (plain) FUZZ_CHECK(*plain == at_once.body);
        FUZZ_CHECK(at_once.body.size() <= size);
        if (size <= 256) {
            for (size_t cut = 0; cut <= size; ++cut) FUZZ_CHECK(decode(whole, {cut}) == at_once);
        }
        std::vector<size_t> every;
        for (size_t i = 1; i < size; ++i) every.push_back(i);
        FUZZ_CHECK(decode(whole, every) == at_once);
        // A limit refuses exactly the bodies that would pass it.
        size_t limit = size ? data[0] : 0;
        Decoded limited = decode(whole, {}, limit);
        if (at_once.state == ChunkDecoder::State::done && at_once.body.size() <= limit) {
            FUZZ_CHECK(limited == at_once);
        }
        if (limited.state == ChunkDecoder::State::done) {
            FUZZ_CHECK(limited == at_once);
            FUZZ_CHECK(limited.body.size() <= limit);
        }
    }

    // 2. The input as the bytes of a body that an encoder chunks: decoding gives them back.
    FuzzedDataProvider provider(data, size);
    std::string body;
    std::string encoded;
    while (provider.remaining_bytes() > 0) {
        size_t n = provider.ConsumeIntegralInRange<size_t>(1, 300);
        bool upper = provider.ConsumeBool();
        bool extension = provider.ConsumeBool();
        std::string piece = provider.ConsumeBytesAsString(n);
        if (piece.empty()) break;
        char size_text[32];
        std::snprintf(size_text, sizeof size_text, upper ? "%zX" : "%zx", piece.size());
        encoded += size_text;
        if (extension) encoded += ";name=value";
        encoded += "\r\n" + piece + "\r\n";
        body += piece;
    }
    encoded += "0\r\n\r\n";
    auto decoded = dechunk(encoded);
    FUZZ_CHECK(decoded.has_value());
    FUZZ_CHECK(*decoded == body);
    return 0;
}
