/*
 * Finds the command-line tools the program depends on, asks them for their versions and Claude
 * Code's sign-in state, and turns the findings into JSON. detect takes a table of entries,
 * resolves each to a path with locate, hands that path to the probe it was given and shortens the
 * answer with version_line. claude_signin needs a Tool whose path is already filled in, so it
 * comes after detect; to_json works on the collected result. Environment lookups and process runs
 * arrive as parameters there, while the file checks go straight to the real file system.
 */
#include "setup/detect.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "util/process.h"
#include "util/text.h"

namespace velmora::setup {
namespace {

// A probe that runs past this yields no answer at all, even if it had already printed something.
constexpr std::chrono::seconds kProbeLimit{10};
// A version is one short line; a tool that prints without end keeps only this head of it.
constexpr size_t kProbeOutputLimit = 65536;
constexpr size_t kVersionChars = 40;

// Provider credentials that Claude Code takes from the environment; only whether one is non-empty counts.
constexpr std::string_view kCredentialVars[] = {
    "ANTHROPIC_API_KEY",       "ANTHROPIC_AUTH_TOKEN",   "CLAUDE_CODE_OAUTH_TOKEN",
    "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY",
};

// stat follows symbolic links, so a link to a program counts. Directories usually carry execute
// bits too, hence the regular-file test. One execute bit for owner, group or others is enough, so
// a match may still not be runnable by this user.
bool is_executable_file(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool non_empty(const EnvLookup& env, std::string_view name) {
    auto v = env(std::string(name));
    return v && !v->empty();
}

}  // namespace

std::span<const ToolEntry> tool_table() {
    // Static, because the returned span only points at the rows. Their order is also the order of
    // the tools in detect's result.
    static const ToolEntry table[] = {
        {"uv", {"--version"}, std::nullopt, true},
        {"tmux", {"-V"}, std::nullopt, true},
        {"velmora", {"--version"}, "VELMORA_BIN", true},
        {"claude", {"--version"}, "VELMORA_CLAUDE_BIN", true},
        {"codex", {"--version"}, "VELMORA_CODEX_BIN", false},
        {"agy", {"--version"}, "VELMORA_AGY_BIN", false},
    };
    return table;
}

std::string_view to_text(SignIn state) {
    switch (state) {
        case SignIn::signed_in: return "signed_in";
        case SignIn::environment_key: return "environment_key";
        case SignIn::signed_out: return "signed_out";
        case SignIn::unknown: break;
    }
    return "unknown";
}

// Fallbacks that detect tries only after the PATH search failed and no override was set. The names
// must equal those in the tool table to be matched.
ExtraPlaces extra_places(const std::filesystem::path& home) {
    return {
        {"codex", "/Applications/ChatGPT.app/Contents/Resources/codex-cli/bin/codex"},
        {"agy", home / ".local/bin/agy"},
    };
}

// A program containing a slash is tested as it stands and the PATH is ignored. Otherwise the
// entries are tried left to right and the first executable wins; a relative entry gives a relative
// result.
std::optional<std::filesystem::path> locate(const std::string& program, const std::string& path) {
    if (program.find('/') != std::string::npos) {
        if (is_executable_file(program)) return std::filesystem::path(program);
        return std::nullopt;
    }
    size_t start = 0;
    // With "/a::/b" the entries are "/a", "" and "/b", as start moves 0, 3, 4. An empty PATH still
    // makes one pass, with one empty entry. After a trailing colon start equals the length, which
    // substr accepts.
    while (true) {
        size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty entry stands for the current directory: the bare name itself.
        std::filesystem::path candidate = dir.empty() ? std::filesystem::path(program) : std::filesystem::path(dir) / program;
        if (is_executable_file(candidate)) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

// Returns nothing when the run fails or times out. The exit status is not looked at, so a tool
// that prints and then fails still gives its text, which may be empty.
std::optional<std::string> probe(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 const std::string& path) {
    util::ProcessOptions options;
    // A bare name (found through an empty PATH entry) is in the current directory, never searched again.
    std::string exe = program.string();
    if (exe.find('/') == std::string::npos) exe = "./" + exe;
    options.argv.push_back(std::move(exe));
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env.emplace_back("PATH", path);
    options.timeout = kProbeLimit;
    options.output_limit = kProbeOutputLimit;
    auto result = util::run(options);
    if (!result || result->timed_out) return std::nullopt;
    // Standard output wins unless it is blank or not valid UTF-8; then standard error is used,
    // under the same UTF-8 check.
    std::string out = util::valid_utf8(result->out) ? std::move(result->out) : std::string();
    if (!util::trim(out).empty()) return out;
    return util::valid_utf8(result->err) ? std::move(result->err) : std::string();
}

// Takes the last line, so notices printed before the version are skipped: "warning\ntool 1.2\n"
// gives "tool 1.2". Blank output gives nothing.
std::optional<std::string> version_line(std::string_view output) {
    std::string_view text = util::trim(output);
    if (auto nl = text.rfind('\n'); nl != std::string_view::npos) text = text.substr(nl + 1);
    text = util::trim(text);
    if (text.empty()) return std::nullopt;
    // Cut after 40 characters, not bytes: count UTF-8 lead bytes.
    size_t chars = 0, i = 0;
    // Stops at the lead byte of character 41, so the cut never splits a character: for 50 two-byte
    // characters i ends at 80.
    for (; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == kVersionChars) break;
            ++chars;
        }
    }
    return std::string(text.substr(0, i));
}

std::vector<Tool> detect(std::span<const ToolEntry> table, const std::string& tool_path, const ExtraPlaces& extra,
                         const EnvLookup& env, const Probe& probe) {
    std::vector<Tool> tools;
    tools.reserve(table.size());
    for (const ToolEntry& entry : table) {
        std::optional<std::string> override_program;
        if (entry.override_var) {
            auto v = env(std::string(*entry.override_var));
            // An empty variable counts as unset. A set one replaces the name entirely: if it
            // cannot be located, the tool is reported without a path instead of falling back to
            // the usual name.
            if (v && !v->empty()) override_program = std::move(*v);
        }
        Tool tool{std::string(entry.name), entry.required, std::nullopt, std::nullopt};
        tool.path = locate(override_program.value_or(std::string(entry.name)), tool_path);
        if (!tool.path && !override_program) {
            for (const auto& [name, place] : extra) {
                if (name != entry.name) continue;
                if (is_executable_file(place)) tool.path = place;
                break;
            }
        }
        if (tool.path) {
            // A failed probe leaves the path set and the version empty, so a tool can be present
            // with its version unknown.
            if (auto out = probe(*tool.path, entry.version_args)) tool.version = version_line(*out);
        }
        tools.push_back(std::move(tool));
    }
    return tools;
}

// No value means claude was not found, which differs from unknown: found, but without a usable
// answer. The credential variables come first, so when one is set no process is started.
std::optional<SignIn> claude_signin(const Tool& claude, const EnvLookup& env, const Probe& probe) {
    if (!claude.path) return std::nullopt;
    for (auto name : kCredentialVars)
        if (non_empty(env, name)) return SignIn::environment_key;
    auto out = probe(*claude.path, {"auth", "status"});
    if (!out) return SignIn::unknown;
    auto value = util::parse(*out);
    if (!value || !value->is_object()) return SignIn::unknown;
    auto it = value->find("loggedIn");
    // Only a real boolean counts; a string such as "true" gives unknown.
    if (it == value->end() || !it->is_boolean()) return SignIn::unknown;
    return it->get<bool>() ? SignIn::signed_in : SignIn::signed_out;
}

// JSON text has to be UTF-8 but file names need not be, so one path with other bytes fails the
// whole conversion. Values that are absent become null and their keys stay.
std::expected<util::Json, std::string> to_json(const Detection& detection) {
    auto path_json = [](const std::optional<std::filesystem::path>& p) -> std::expected<util::Json, std::string> {
        if (!p) return util::Json(nullptr);
        if (!util::valid_utf8(p->native())) return std::unexpected(std::string("JSON error: path contains invalid UTF-8 characters"));
        return util::Json(p->native());
    };
    util::Json out = util::Json::object();
    out["os"] = detection.os;
    util::Json tools = util::Json::array();
    for (const auto& tool : detection.tools) {
        auto path = path_json(tool.path);
        if (!path) return std::unexpected(path.error());
        util::Json row = util::Json::object();
        row["name"] = tool.name;
        row["required"] = tool.required;
        row["path"] = std::move(*path);
        row["version"] = tool.version ? util::Json(*tool.version) : util::Json(nullptr);
        tools.push_back(std::move(row));
    }
    out["tools"] = std::move(tools);
    auto brew = path_json(detection.homebrew);
    if (!brew) return std::unexpected(brew.error());
    out["homebrew"] = std::move(*brew);
    out["claude_signin"] = detection.claude_signin ? util::Json(to_text(*detection.claude_signin)) : util::Json(nullptr);
    return out;
}

}  // namespace velmora::setup
