/*
 * Works out the engine's paths from environment variables and PATH texts. child_path splits a
 * PATH, appends the extra directories it lacks and joins it again, while find_velmora walks the
 * same kind of list looking for the executable. Path comparison is purely textual; only
 * find_velmora looks at the disk.
 */
#include "daemon/home.h"

#include <sys/stat.h>

#include <cstdlib>

namespace velmora::daemon {
namespace {

// A path's components the way the comparison sees them: repeated and trailing "/" and inner "." fall away.
std::vector<std::string> components(const std::string& text) {
    // "/a//./b/" gives "/", "a", "b". A leading "." stays, so "./a" and "a" differ, and ".." is
    // kept as it is because resolving it would need the disk.
    std::vector<std::string> out;
    if (!text.empty() && text.front() == '/') out.emplace_back("/");
    size_t start = 0;
    bool first = true;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(start, end - start);
        if (!part.empty() && (part != "." || (first && out.empty()))) out.push_back(part);
        if (!part.empty()) first = false;
        start = end + 1;
    }
    return out;
}

// A variable that is set but empty comes back as an empty string, not as none, so callers treat it
// as set.
std::optional<std::string> env(const char* name) {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return components(a.string()) == components(b.string());
}

std::vector<std::string> split_path_list(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) {
            out.push_back(path.substr(start));
            return out;
        }
        out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
}

std::expected<std::string, std::string> join_path_list(const std::vector<std::string>& entries) {
    std::string out;
    for (size_t i = 0; i < entries.size(); ++i) {
        // A PATH has no way to escape ":", so such an entry would be read back as two. In
        // child_path only `home` can cause this, since split entries hold no ":".
        if (entries[i].find(':') != std::string::npos)
            return std::unexpected("PATH: path segment contains separator `:`: " + entries[i]);
        if (i) out += ':';
        out += entries[i];
    }
    return out;
}

std::filesystem::path velmora_home() {
    if (auto home = env("VELMORA_HOME")) return *home;
    if (auto home = env("HOME")) return std::filesystem::path(*home) / ".velmora";
    return ".velmora";
}

std::expected<std::string, std::string> child_path(const std::optional<std::string>& path,
                                                   const std::filesystem::path& home) {
    std::vector<std::string> entries;
    // No PATH at all gives just the extra directories; an empty PATH gives an empty first entry
    // before them.
    if (path) entries = split_path_list(*path);
    for (const std::filesystem::path& extra :
         {home / ".local/bin", std::filesystem::path("/opt/homebrew/bin"), std::filesystem::path("/usr/local/bin")}) {
        bool listed = false;
        // The caller's entries keep their order and come first. With home "/h",
        // "/usr/local/bin/:/bin" becomes "/usr/local/bin/:/bin:/h/.local/bin:/opt/homebrew/bin".
        for (const auto& entry : entries) listed = listed || same_path(entry, extra);
        if (!listed) entries.push_back(extra.string());
    }
    return join_path_list(entries);
}

std::optional<std::filesystem::path> find_velmora(const std::string& path) {
    if (auto bin = env("VELMORA_BIN")) return std::filesystem::path(*bin);
    for (const auto& dir : split_path_list(path)) {
        // An empty entry is the working directory. Named "./velmora", the file found is also the file
        // started: a bare "velmora" would be looked up on PATH again and could be another one.
        std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / "velmora";
        struct stat st {};
        // stat follows symbolic links, so a link to a regular file counts. A directory of that
        // name is passed over and the search goes on.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    }
    return std::nullopt;
}

}  // namespace velmora::daemon
