#pragma once
// Where this process came from: its executable, the resource folder beside it and the engine bundled in
// it. An update swaps the installed tree while the process runs, after which /proc/self/exe names the
// old, removed file; so the answer is taken once, at start-up, and kept.
#include <filesystem>
#include <optional>

namespace shell {

struct InstalledTree {
    std::filesystem::path executable;               // as it was at start-up; empty when unknown
    std::optional<std::filesystem::path> resources; // the licence files shown by About
    std::optional<std::filesystem::path> engine;    // the engine in the application's resources
};

// The tree of the executable at `executable`.
InstalledTree resolve_installed(const std::filesystem::path& executable);

// This process's tree, resolved by the first call; start-up makes that call before anything can update.
const InstalledTree& installed();

}  // namespace shell
