#pragma once
// The engine in the application's resources ("../Resources/engine" beside the executable's folder), its
// build id, and the command-line link to it that install_cli makes.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "util/json.h"

namespace velmora::engine {

// Where the build texts send the user for a fresh copy of the application.
inline constexpr const char* kDownloadPage = "https://velmora.dev/download";

// The canonical engine directory beside the running executable's real location at start-up, when it
// holds a regular file at "bin/velmora"; otherwise none. Never fails.
std::optional<std::filesystem::path> bundled_engine();

// The same, seen from the executable at `executable` (made canonical first).
std::optional<std::filesystem::path> bundled_engine_beside(const std::filesystem::path& executable);

// The build id in the engine directory's BUILD file: 1 to 64 hexadecimal digits, trimmed, letter case
// kept; otherwise the text telling the user to download the application again.
std::expected<std::string, std::string> require_build(const std::filesystem::path& engine_dir);

// The command-line link: where it is, and the engine executable it points to.
struct CliLink {
    std::filesystem::path path;
    std::filesystem::path target;
};

// The page's JSON form, keys "path" then "target"; fails when a path is not valid UTF-8.
std::expected<util::Json, std::string> to_json(const CliLink& link);

// Puts a symbolic link named velmora to the engine's executable into `dir` (default $HOME/.local/bin).
// A correct link already there is left alone; anything else there is replaced only with `replace`, in
// one rename, and never a directory.
std::expected<CliLink, std::string> install_cli(const std::optional<std::string>& dir, bool replace);

// install_cli for a given engine directory (none: the application carries no engine). `examined` runs
// between the look at the link's place and the move into it (tests make a file appear there).
std::expected<CliLink, std::string> install_cli_for(const std::optional<std::filesystem::path>& engine_dir,
                                                    const std::optional<std::string>& dir, bool replace,
                                                    const std::function<void()>& examined = {});

}  // namespace velmora::engine
