#include "about.h"

#include <glib.h>

#include <system_error>

#include "util/text.h"

namespace velmora::about {

util::Json about_read(const std::string& version, const std::optional<std::filesystem::path>& resource_dir) {
    util::Json files = util::Json::array();
    for (const char* name : kFiles) {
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

std::optional<std::filesystem::path> resource_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    auto dir = exe.parent_path();
    for (auto candidate : {dir.parent_path() / "Resources", dir / "Resources"})
        if (std::filesystem::is_directory(candidate, ec)) return candidate;
    return std::nullopt;
}

}  // namespace velmora::about
