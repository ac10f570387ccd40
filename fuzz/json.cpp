// Strict JSON and the daemon's daemon.json. The strict reader refuses exactly the texts that repeat a key
// in an object and is otherwise the ordinary reader; what daemon.json gives is what the file says, and
// nothing that could change a request line or header.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "daemon/info.h"
#include "fuzz.h"
#include "util/json.h"

using namespace velmora::daemon;

namespace {

// Whether any object in `text` (valid JSON) names a key twice, found by nlohmann's own parser events.
bool repeats_a_key(std::string_view text) {
    std::vector<std::set<std::string>> open;
    bool repeated = false;
    auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
        switch (event) {
            case nlohmann::json::parse_event_t::object_start: open.emplace_back(); break;
            case nlohmann::json::parse_event_t::object_end: open.pop_back(); break;
            case nlohmann::json::parse_event_t::key:
                if (!open.back().insert(value.get<std::string>()).second) repeated = true;
                break;
            default: break;
        }
        return true;
    };
    (void)nlohmann::json::parse(text, callback, false);
    return repeated;
}

void daemon_file(std::string_view text) {
    auto info = parse_daemon_info(text);
    if (!info) return;
    FUZZ_CHECK(util::parse_strict(text).has_value());
    for (unsigned char c : info->token) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    // The same facts written out again read the same.
    nlohmann::json again{{"token", info->token}, {"pid", info->pid}};
    if (info->socket) again["socket"] = info->socket->string();
    if (info->port) again["port"] = *info->port;
    if (!info->version.empty()) again["version"] = info->version;
    auto reread = parse_daemon_info(again.dump());
    FUZZ_CHECK(reread.has_value());
    FUZZ_CHECK(*reread == *info);
    // White space around the document changes nothing.
    auto spaced = parse_daemon_info(" \n" + std::string(text) + "\t\r\n");
    FUZZ_CHECK(spaced.has_value() && *spaced == *info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::text_of(data, size);
    auto strict = util::parse_strict(text);
    auto lenient = util::parse(text);
    FUZZ_CHECK(lenient.has_value() || !strict.has_value());
    if (strict) {
        FUZZ_CHECK(*strict == *lenient);
        FUZZ_CHECK(!repeats_a_key(text));
        auto again = util::parse_strict(strict->dump());
        FUZZ_CHECK(again.has_value() && *again == *strict);
    } else {
        FUZZ_CHECK(!strict.error().empty());
        if (lenient) FUZZ_CHECK(repeats_a_key(text));
    }
    daemon_file(text);
    return 0;
}
