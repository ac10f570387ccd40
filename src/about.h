#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "util/json.h"

namespace velmora::about {

// The three licence files that About shows, in order.
inline constexpr const char* kFiles[] = {"LICENSE", "SCHEDULE-A", "THIRD_PARTY_NOTICES.txt"};

// `About`: the version and each file's whole text (null when missing, unreadable or not UTF-8).
util::Json about_read(const std::string& version, const std::optional<std::filesystem::path>& resource_dir);

// The packaged resources beside the executable as it was at start-up: "{prefix}/Resources" for
// "{prefix}/bin/velmora-app", or "Resources" next to an executable that runs from its build tree.
std::optional<std::filesystem::path> resource_dir();
// The same for the executable at `executable`.
std::optional<std::filesystem::path> resource_dir_beside(const std::filesystem::path& executable);

}  // namespace velmora::about
