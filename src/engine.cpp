/*
 * Locates the engine directory relative to an executable, checks its build id and links its
 * executable into a folder of commands. Failures come back as values: an empty optional from the
 * lookup, a message from the rest. install_cli feeds the lookup's result to install_cli_for, which
 * refuses unsuitable locations, creates the folder, examines the link's place, then moves a
 * finished symbolic link into it. The place can change between examination and move, so a refused
 * move may lead to a second examination.
 */
#include "engine.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "daemon/home.h"
#include "shell/installed.h"
#include "util/text.h"

namespace velmora::engine {
namespace {

std::string reason(int error) { return std::strerror(error); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Resolving the executable first means a start through a symbolic link still finds the real tree:
// /opt/app/bin/velmora leads to /opt/app/Resources/engine. canonical also fails on a path that
// does not exist, so a missing directory gives none.
std::optional<std::filesystem::path> bundled_engine_beside(const std::filesystem::path& executable) {
    std::error_code ec;
    if (executable.empty()) return std::nullopt;
    auto exe = std::filesystem::canonical(executable, ec);
    if (ec) return std::nullopt;
    auto dir = std::filesystem::canonical(exe.parent_path() / "../Resources/engine", ec);
    if (ec) return std::nullopt;
    struct stat st {};
    if (::stat((dir / "bin/velmora").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return dir;
}

std::optional<std::filesystem::path> bundled_engine() { return bundled_engine_beside(shell::installed_executable()); }

std::expected<std::string, std::string> require_build(const std::filesystem::path& engine_dir) {
    auto file = engine_dir / "BUILD";
    auto text = util::read_file(file);
    if (!text) {
        // The read error is plain text, so a missing file is told apart by comparing it with the
        // system's wording for ENOENT.
        if (text.error() == reason(ENOENT))
            return std::unexpected("this velmora app's engine is incomplete (no " + file.string() +
                                   "): download it again from " + kDownloadPage);
        return std::unexpected("couldn't read this velmora app's engine build (" + file.string() + "): " + text.error());
    }
    if (!util::valid_utf8(*text))
        return std::unexpected("couldn't read this velmora app's engine build (" + file.string() +
                               "): stream did not contain valid UTF-8");
    std::string build(util::trim(*text));
    // The length is checked after trimming: 64 digits and a newline pass, 65 digits or a blank
    // file do not.
    bool ok = !build.empty() && build.size() <= 64;
    for (char c : build) ok = ok && is_hex(c);
    if (!ok)
        return std::unexpected("this velmora app's engine names no build (" + file.string() + " holds " +
                               util::quoted(build) + "): download it again from " + kDownloadPage);
    return build;
}

// Both paths are checked before any output is built, so a failure never yields half an object.
std::expected<util::Json, std::string> to_json(const CliLink& link) {
    for (const auto* p : {&link.path, &link.target})
        if (!util::valid_utf8(p->string())) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
    util::Json out;
    out["path"] = link.path.string();
    out["target"] = link.target.string();
    return out;
}

std::expected<CliLink, std::string> install_cli_for(const std::optional<std::filesystem::path>& engine_dir,
                                                    const std::optional<std::string>& dir, bool replace,
                                                    const std::function<void()>& examined) {
    if (!engine_dir)
        return std::unexpected(std::string("this build of the app carries no engine to link (a dev build, or not a packaged install)"));
    {
        // Looks at whole path components. /Volumes/velmora/engine gives "/", "Volumes", ... and is
        // refused; /home/Volumes/engine passes because index 1 is "home". AppTranslocation counts
        // at any depth. This runs before the folder is created, so a refusal leaves nothing
        // behind.
        bool translocated = false, first = true, under_volumes = false;
        size_t index = 0;
        for (const auto& part : *engine_dir) {
            if (index == 0) first = part == "/";
            if (index == 1) under_volumes = first && part == "Volumes";
            if (part == "AppTranslocation") translocated = true;
            ++index;
        }
        if (under_volumes || translocated)
            return std::unexpected(std::string(
                "move velmora to Applications and open it from there first: a link to where it runs now would break"));
    }
    std::filesystem::path folder;
    if (dir) {
        folder = *dir;
    } else if (const char* home = std::getenv("HOME")) {
        folder = std::filesystem::path(home) / ".local/bin";
    } else {
        folder = ".local/bin";
    }
    // Also catches the fallback for an unset HOME, and an empty HOME, which both give the relative
    // ".local/bin". Without this, directories would be created under the working directory.
    if (!folder.is_absolute()) return std::unexpected(folder.string() + ": not an absolute path");
    auto target = *engine_dir / "bin/velmora";

    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(folder.string() + ": " + reason(ec.value()));

    auto link = folder / "velmora";
    // What is at the link's place decides, unless the place is free or may be replaced (none).
    auto examine = [&]() -> std::optional<std::expected<CliLink, std::string>> {
        // lstat looks at the link itself, so a dangling link still counts as taken and a link to a
        // directory is treated as a link, not as a directory.
        struct stat st {};
        if (::lstat(link.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) {
                std::error_code read_ec;
                auto stored = std::filesystem::read_symlink(link, read_ec);
                // The right link is a success with or without `replace`. A link that points
                // elsewhere or cannot be read falls through to the `replace` check.
                if (!read_ec && daemon::same_path(stored, target)) return CliLink{link, target};
            } else if (S_ISDIR(st.st_mode)) {
                return std::unexpected(link.string() + " is a directory");
            }
            if (!replace)
                return std::unexpected(link.string() +
                                       " already exists (another velmora install?): replace it to use the app's");
        } else if (errno != ENOENT) {
            return std::unexpected(link.string() + ": " + reason(errno));
        }
        return std::nullopt;
    };
    if (auto decided = examine()) return *decided;
    if (examined) examined();

    // The link is made under a name of its own in the same folder, so the move stays within one
    // file system. Process 4321 uses ".velmora.4321.tmp"; the unlink clears what an earlier
    // process with that id may have left.
    auto temporary = folder / (".velmora." + std::to_string(::getpid()) + ".tmp");
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0) return std::unexpected(temporary.string() + ": " + reason(errno));
    // Without `replace` the move itself refuses a name taken since the examination, so nothing made in
    // between is ever replaced.
    int placed = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, link.c_str(), replace ? 0 : RENAME_NOREPLACE);
    if (placed != 0 && errno == EINVAL && !replace) {
        // A file system without that flag: a hard link of the symbolic link refuses a taken name alike.
        placed = ::linkat(AT_FDCWD, temporary.c_str(), AT_FDCWD, link.c_str(), 0);
        // A rename uses up the temporary name, but a hard link adds a second one, which has to be
        // removed.
        if (placed == 0) ::unlink(temporary.c_str());
    }
    if (placed != 0) {
        // Saved first, because the unlink below may overwrite errno.
        int e = errno;
        ::unlink(temporary.c_str());
        // The name was taken after the examination. Looking again turns the right link into
        // success and anything else into the usual refusal; if the name is free again, the move's
        // own error is returned.
        if (e == EEXIST && !replace) {
            if (auto decided = examine()) return *decided;
        }
        return std::unexpected(link.string() + ": " + reason(e));
    }
    return CliLink{link, target};
}

std::expected<CliLink, std::string> install_cli(const std::optional<std::string>& dir, bool replace) {
    return install_cli_for(bundled_engine(), dir, replace);
}

}  // namespace velmora::engine
