#pragma once
// What the build embedded: the front end (Brotli), the shell's page script and the window icon.
#include <string_view>
#include <vector>

#include "shell/config.h"

namespace shell::embedded {

const std::vector<Asset>& assets();
std::string_view bridge_script();
std::string_view icon_rgba();

}  // namespace shell::embedded
