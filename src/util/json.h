#pragma once
// JSON helpers shared by every component: records are written with ordered_json (key order is part of
// every record), and files whose repeated keys must make them unreadable are read strictly.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace util {

using Json = nlohmann::ordered_json;

// Parses `text` as one JSON value; a key given twice in any object is an error, as is any syntax error.
std::expected<nlohmann::json, std::string> parse_strict(std::string_view text);

// Parses leniently (later keys win) without throwing.
std::expected<nlohmann::json, std::string> parse(std::string_view text);

}  // namespace util
