#pragma once
// Tool detection for the first-run screen: which programs the engine depends on are present, in which
// version, whether Homebrew is there, and whether Claude Code is signed in. A missing, hanging, crashing
// or babbling tool is reported without a path or version; detection itself does not fail over it.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace velmora::setup {

// One row of the tool table.
struct ToolEntry {
    std::string_view name;                   // also the program name searched for
    std::vector<std::string> version_args;
    std::optional<std::string_view> override_var;  // when set and not empty, names the program instead
    bool required = false;
};

// The six tools, in the order the page shows them.
std::span<const ToolEntry> tool_table();

struct Tool {
    std::string name;
    bool required = false;
    std::optional<std::filesystem::path> path;
    std::optional<std::string> version;
};

enum class SignIn { signed_in, environment_key, signed_out, unknown };
std::string_view to_text(SignIn state);

struct Detection {
    std::string os;
    std::vector<Tool> tools;
    std::optional<std::filesystem::path> homebrew;
    std::optional<SignIn> claude_signin;
};

// (tool name, path) pairs tried when a tool is not on the tool PATH.
using ExtraPlaces = std::vector<std::pair<std::string, std::filesystem::path>>;
ExtraPlaces extra_places(const std::filesystem::path& home);

// Variable name -> value, or none when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
// Program path, arguments -> output text, or none.
using Probe = std::function<std::optional<std::string>(const std::filesystem::path&, const std::vector<std::string>&)>;

// One Tool per table row, in order.
std::vector<Tool> detect(std::span<const ToolEntry> table, const std::string& tool_path, const ExtraPlaces& extra,
                         const EnvLookup& env, const Probe& probe);

// Claude Code's sign-in state, given its row of the detection (none when it has no path).
std::optional<SignIn> claude_signin(const Tool& claude, const EnvLookup& env, const Probe& probe);

// Detection bound to the real environment, the tool PATH and `probe`.
std::expected<Detection, std::string> detect_here();

// A name of more than one path component is checked as it is; any other name is searched on `path`.
// Found means: a regular file, after following links, with an execute bit set.
std::optional<std::filesystem::path> locate(const std::string& program, const std::string& path);

// Runs `program` with `args` and PATH set to `path`, standard input from the null device, for at most
// 10 seconds. The output is standard output when it holds more than white space, else standard error;
// none when the program cannot start, runs too long or cannot be waited for. The exit status is ignored.
std::optional<std::string> probe(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 const std::string& path);

// The last non-blank line of `output`, trimmed, cut to 40 characters; none when the output is blank.
std::optional<std::string> version_line(std::string_view output);

// The page's JSON form; fails when a path is not valid UTF-8.
std::expected<util::Json, std::string> to_json(const Detection& detection);

}  // namespace velmora::setup
