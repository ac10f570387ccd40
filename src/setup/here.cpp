// Detection and the install command bound to this process: its environment and the tool PATH.
#include <cstdlib>

#include "setup/detect.h"
#include "setup/installer.h"
#include "setup/tool_path.h"

namespace velmora::setup {
namespace {

// Copies the value, since the pointer from getenv may not survive a later change to the
// environment. A variable set to nothing gives an empty string, not none.
std::optional<std::string> env_value(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

}  // namespace

std::expected<Detection, std::string> detect_here() {
    auto path = tool_path();
    if (!path) return std::unexpected(path.error());
    std::filesystem::path home = env_value("HOME").value_or(std::string());
    EnvLookup env = env_value;
    // Holds `path` by reference, so it must not outlive this call; detect and claude_signin use it
    // before the function returns.
    Probe bound = [&](const std::filesystem::path& program, const std::vector<std::string>& args) {
        return probe(program, args, *path);
    };
    Detection d;
    d.os = "linux";
    d.tools = detect(tool_table(), *path, extra_places(home), env, bound);
    // Without a "claude" row the sign-in state stays none.
    for (const auto& tool : d.tools) {
        if (tool.name == "claude") {
            d.claude_signin = claude_signin(tool, env, bound);
            break;
        }
    }
    d.homebrew = locate("brew", *path);
    return d;
}

std::expected<TerminalCommand, std::string> install_here() {
    auto path = tool_path();
    if (!path) return std::unexpected(path.error());
    TerminalCommand command;
    // The whole script travels as one argument after -c, so it needs no further quoting here.
    command.argv = {"/bin/sh", "-c", install_script()};
    command.env.emplace_back("PATH", *path);
    command.env.emplace_back("TERM", "xterm-256color");
    return command;
}

}  // namespace velmora::setup
