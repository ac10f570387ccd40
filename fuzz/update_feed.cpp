// The update feed and the addresses it and the build name. A feed that reads names a strict version and
// the package for this platform; an address that passes the transport rule is, to libcurl too, an HTTPS
// address or plain HTTP to 127.0.0.1, so the rule holds for the bytes actually fetched.
#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "fuzz.h"
#include "updates/component.h"
#include "updates/http.h"
#include "updates/semver.h"
#include "util/json.h"

using namespace velmora::updates;

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

void address(const std::string& url) {
    auto checked = check_address(url);
    if (!checked) {
        FUZZ_CHECK(!checked.error().empty());
        return;
    }
    FUZZ_CHECK(*checked == url);
    CURLU* h = curl_url();
    FUZZ_CHECK(h != nullptr);
    if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        curl_url_get(h, CURLUPART_SCHEME, &scheme, 0);
        curl_url_get(h, CURLUPART_HOST, &host, 0);
        std::string s = scheme ? lower(scheme) : "";
        std::string where = host ? host : "";
        if (s != "https") {
            if (s != "http" || where != "127.0.0.1")
                std::fprintf(stderr, "libcurl reads %s as %s://%s\n", url.c_str(), s.c_str(), where.c_str());
            FUZZ_CHECK(s == "http" && where == "127.0.0.1");
        }
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest = fuzz::text_of(data, size);
    std::string url(fuzz::next_part(rest));
    address(url);

    auto update = parse_feed(rest, "https://feed.example/latest.json");
    if (!update) {
        FUZZ_CHECK(update.error().starts_with("the update feed at https://feed.example/latest.json "));
        return 0;
    }
    auto doc = util::parse_strict(rest);
    FUZZ_CHECK(doc.has_value() && doc->is_object());
    auto version = parse_version(update->version);
    FUZZ_CHECK(version.has_value() && version->text() == update->version);
    FUZZ_CHECK((*doc)["version"] == update->version);
    const auto& entry = (*doc)["platforms"][platform_key()];
    FUZZ_CHECK(entry["url"] == update->url && entry["signature"] == update->signature);
    address(update->url);
    return 0;
}
