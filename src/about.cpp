/*
 * Gathers the version and the licence texts into one JSON object, and finds the directory to read
 * them from by looking around the executable's own path.
 */
#include "about.h"

#include <glib.h>

#include <system_error>

#include "shell/installed.h"
#include "util/text.h"

namespace velmora::about {

util::Json about_read(const std::string& version, const std::optional<std::filesystem::path>& resource_dir) {
    util::Json files = util::Json::array();
    for (const char* name : kFiles) {
        // An entry is pushed whether or not this gets filled, so the array keeps the length and
        // order of kFiles.
        util::Json text = nullptr;
        if (resource_dir) {
            auto content = util::read_file(*resource_dir / name);
            if (content && g_utf8_validate(content->data(), static_cast<gssize>(content->size()), nullptr))
                text = *content;
        }
        files.push_back(util::Json{{"name", name}, {"text", text}});
    }
    return util::Json{{"version", version}, {"files", files}};
}

std::optional<std::filesystem::path> resource_dir_beside(const std::filesystem::path& executable) {
    if (executable.empty()) return std::nullopt;
    std::error_code ec;
    auto dir = executable.parent_path();
    // For /opt/v/bin/app this tries /opt/v/Resources, then /opt/v/bin/Resources. With ec passed, a
    // failed lookup counts as no directory instead of throwing.
    for (auto candidate : {dir.parent_path() / "Resources", dir / "Resources"})
        if (std::filesystem::is_directory(candidate, ec)) return candidate;
    return std::nullopt;
}

std::optional<std::filesystem::path> resource_dir() { return resource_dir_beside(shell::installed_executable()); }

}  // namespace velmora::about
