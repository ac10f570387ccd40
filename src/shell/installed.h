#pragma once
// The running program's path. An update swaps the installed tree while the process runs, after which
// /proc/self/exe names the old, removed file; the path taken at start-up names the installed tree, old or
// new, so everything found beside it (resources, the bundled engine, the program to restart) is looked up
// from there.
#include <filesystem>

namespace shell {

// Canonical, taken by the first call (start-up makes it before anything can update); empty when unknown.
const std::filesystem::path& installed_executable();

}  // namespace shell
