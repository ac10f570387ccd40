#include "daemon/info.h"

#include <limits>

#include "util/json.h"

namespace velmora::daemon {
namespace {

// The token goes into an HTTP header line as it stands: a control character there (CR, LF above all)
// would let the file's writer add headers or split the request.
bool has_control(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
        // U+0080..U+009F, the second block of control characters.
        if (c == 0xc2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

std::optional<std::uint64_t> whole_number(const nlohmann::json& value, std::uint64_t max) {
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n <= max) return n;
        return std::nullopt;
    }
    if (value.is_number_integer()) {  // a signed value that is not negative
        auto n = value.get<std::int64_t>();
        if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

}  // namespace

std::optional<DaemonInfo> parse_daemon_info(std::string_view text) {
    auto parsed = util::parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& object = *parsed;
    DaemonInfo info;

    if (auto it = object.find("socket"); it != object.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        info.socket = std::filesystem::path(it->get<std::string>());
    }
    if (auto it = object.find("port"); it != object.end() && !it->is_null()) {
        auto port = whole_number(*it, std::numeric_limits<std::uint16_t>::max());
        if (!port) return std::nullopt;
        info.port = static_cast<std::uint16_t>(*port);
    }
    auto token = object.find("token");
    if (token == object.end() || !token->is_string()) return std::nullopt;
    info.token = token->get<std::string>();
    if (has_control(info.token)) return std::nullopt;
    if (auto it = object.find("version"); it != object.end()) {
        if (!it->is_string()) return std::nullopt;
        info.version = it->get<std::string>();
    }
    auto pid = object.find("pid");
    if (pid == object.end()) return std::nullopt;
    auto pid_value = whole_number(*pid, std::numeric_limits<std::uint32_t>::max());
    if (!pid_value) return std::nullopt;
    info.pid = static_cast<std::uint32_t>(*pid_value);
    return info;
}

}  // namespace velmora::daemon
