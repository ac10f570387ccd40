#include "setup/tool_path.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "daemon/home.h"
#include "util/process.h"
#include "util/text.h"

namespace velmora::setup {
namespace {

// uv answers at once; one that hangs must not hold up the daemon start or detection.
constexpr std::chrono::seconds kUvLimit{10};

// Standard output when it holds more than white space, else standard error; none when uv cannot run
// or runs too long.
std::optional<std::string> uv_tool_dir(const std::filesystem::path& uv, const std::string& path) {
    util::ProcessOptions options;
    options.argv = {uv.string(), "tool", "dir", "--bin"};
    options.env = {{"PATH", path}};
    options.timeout = kUvLimit;
    auto result = util::run(options);
    if (!result || result->timed_out) return std::nullopt;
    auto out = util::lossy_utf8(result->out) == result->out ? result->out : std::string();
    if (!util::trim(out).empty()) return out;
    return util::lossy_utf8(result->err) == result->err ? result->err : std::string();
}

}  // namespace

std::expected<std::string, std::string> tool_path() {
    const char* user_path = std::getenv("PATH");
    const char* home = std::getenv("HOME");
    auto child = daemon::child_path(user_path ? std::optional<std::string>(user_path) : std::nullopt,
                                    home ? std::filesystem::path(home) : std::filesystem::path());
    if (!child) return child;

    auto uv = util::find_program("uv", *child);
    if (!uv) return child;
    auto answer = uv_tool_dir(*uv, *child);
    if (!answer) return child;
    std::filesystem::path dir(std::string(util::trim(*answer)));
    if (dir.empty() || !dir.is_absolute()) return child;

    auto entries = daemon::split_path_list(*child);
    for (const auto& entry : entries)
        if (daemon::same_path(entry, dir)) return child;
    entries.push_back(dir.string());
    return daemon::join_path_list(entries);
}

}  // namespace velmora::setup
