#include "shell/installed.h"

#include <system_error>

namespace shell {

const std::filesystem::path& installed_executable() {
    static const std::filesystem::path executable = [] {
        std::error_code ec;
        auto path = std::filesystem::canonical("/proc/self/exe", ec);
        return ec ? std::filesystem::path() : path;
    }();
    return executable;
}

}  // namespace shell
