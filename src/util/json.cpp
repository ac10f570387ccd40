/*
 * Wraps the JSON parser so that syntax errors come back as values instead of exceptions. The
 * strict form also watches the parser's events to catch repeated keys, which the finished value
 * can no longer reveal.
 */
#include "util/json.h"

#include <optional>
#include <set>
#include <vector>

namespace util {

std::expected<nlohmann::json, std::string> parse_strict(std::string_view text) {
    // One set of seen keys per open object; the callback sees every key before its value.
    std::vector<std::set<std::string>> keys;
    // Holds the first repeated key; parsing goes on after it, so a later syntax error is reported
    // instead.
    std::optional<std::string> duplicate;
    auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        switch (event) {
            case nlohmann::json::parse_event_t::object_start:
                keys.emplace_back();
                break;
            case nlohmann::json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            // Keys are compared within the innermost open object, so {"a":{"a":1}} passes while
            // {"a":1,"a":2} is refused.
            case nlohmann::json::parse_event_t::key:
                if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && !duplicate)
                    duplicate = parsed.get<std::string>();
                break;
            default:
                break;
        }
        return true;
    };
    try {
        auto value = nlohmann::json::parse(text.begin(), text.end(), callback);
        if (duplicate) return std::unexpected("duplicate key \"" + *duplicate + "\"");
        return value;
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<nlohmann::json, std::string> parse(std::string_view text) {
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace util
