#include "shell/installed.h"

#include <system_error>

namespace shell {

const std::filesystem::path& installed_executable() {
    // Never destroyed: detached tasks (tidying after a crashed update, say) may still read it while the
    // process exits.
    static const auto* executable = new std::filesystem::path([] {
        std::error_code ec;
        auto path = std::filesystem::canonical("/proc/self/exe", ec);
        return ec ? std::filesystem::path() : path;
    }());
    return *executable;
}

}  // namespace shell
