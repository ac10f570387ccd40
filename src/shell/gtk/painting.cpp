#include "shell/gtk/painting.h"

#include <cstdlib>
#include <system_error>

namespace shell::gtk {

bool has_render_node(const std::filesystem::path& dri) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD")) return true;
    return false;
}

void prefer_cpu_painting_without_gpu() {
    // WebKit paints with Skia on GL whenever GL is there, and Mesa's software GL always is. Emulated, that
    // painting is slower than Skia's own CPU path (the first screen took two thirds longer and the page's
    // processes 40 MiB more), and with its painting threads beside the compositor the page's process has
    // crashed inside the software rasterizer on a busy machine.
    constexpr const char* kCpuRendering = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
    if (!has_render_node() && !std::getenv(kCpuRendering)) ::setenv(kCpuRendering, "1", 0);
}

}  // namespace shell::gtk
