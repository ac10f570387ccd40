#include "daemon/process.h"

#include <chrono>

#include "util/process.h"
#include "util/text.h"

namespace velmora::daemon {
namespace {

// "--version" runs while the caller holds its Engine's cache lock: an engine that hangs must not hold
// every request of the application with it.
constexpr std::chrono::seconds kVersionLimit{10};

}  // namespace

std::optional<std::string> ps(std::uint32_t pid) {
    util::ProcessOptions options;
    options.argv = {"ps", "-o", "command=", "-p", std::to_string(pid)};
    auto result = util::run(options);
    if (!result || result->exit_code != 0) return std::nullopt;
    return std::string(util::trim(util::lossy_utf8(result->out)));
}

bool is_daemon(std::uint32_t pid) {
    auto line = ps(pid);
    return line && line->find("velmora") != std::string::npos && line->find("daemon") != std::string::npos;
}

std::optional<DaemonInfo> running_in(const std::filesystem::path& home) {
    auto text = util::read_file(home / "daemon.json");
    if (!text) return std::nullopt;
    auto info = parse_daemon_info(*text);
    if (!info) return std::nullopt;
    if (!info->socket && !info->port) return std::nullopt;
    if (info->token.empty()) return std::nullopt;
    if (!is_daemon(info->pid)) return std::nullopt;
    return info;
}

std::optional<std::string> version_of(const std::filesystem::path& executable, const std::string& path) {
    util::ProcessOptions options;
    options.argv = {executable.string(), "--version"};
    options.env = {{"PATH", path}};
    options.search_path = path;
    options.timeout = kVersionLimit;
    auto result = util::run(options);
    if (!result || result->timed_out) return std::nullopt;
    auto out = util::lossy_utf8(result->out);
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    size_t end = out.size();
    while (end > 0 && is_space(out[end - 1])) --end;
    if (end == 0) return std::nullopt;
    size_t begin = end;
    while (begin > 0 && !is_space(out[begin - 1])) --begin;
    return out.substr(begin, end - begin);
}

std::string too_old(const std::optional<std::string>& version) {
    if (version)
        return "engine too old: velmora " + *version +
               " has no `daemon` command. Upgrade it: uv tool upgrade velmora";
    return "engine too old: the installed velmora has no `daemon` command. Upgrade it: uv tool upgrade velmora";
}

}  // namespace velmora::daemon
