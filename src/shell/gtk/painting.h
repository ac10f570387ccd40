#pragma once
// How the page is painted on a machine without a GPU.
#include <filesystem>

namespace shell::gtk {

// Whether `dri` holds a render node, the device any GPU renders through; without one, GL is Mesa's
// software rasterizer.
bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

// Without a render node, has the page painted by the CPU unless the environment already says how.
// Changes the environment: call it while the process has one thread, before the first web process starts.
void prefer_cpu_painting_without_gpu();

}  // namespace shell::gtk
