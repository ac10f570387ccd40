#include "shell/installed.h"

#include <system_error>

#include "engine.h"

namespace shell {

InstalledTree resolve_installed(const std::filesystem::path& executable) {
    InstalledTree tree;
    std::error_code ec;
    tree.executable = std::filesystem::canonical(executable, ec);
    if (ec) return InstalledTree{};
    auto dir = tree.executable.parent_path();
    // "{prefix}/Resources" for "{prefix}/bin/velmora-app", or "Resources" beside a build tree's executable.
    for (auto candidate : {dir.parent_path() / "Resources", dir / "Resources"}) {
        if (std::filesystem::is_directory(candidate, ec)) {
            tree.resources = std::filesystem::canonical(candidate, ec);
            if (ec) tree.resources.reset();
            break;
        }
    }
    tree.engine = velmora::engine::bundled_engine_beside(tree.executable);
    return tree;
}

const InstalledTree& installed() {
    static const InstalledTree tree = resolve_installed("/proc/self/exe");
    return tree;
}

}  // namespace shell
