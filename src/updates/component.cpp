/*
 * Finds, verifies and installs a newer build of the program. CheckerBuilder turns the
 * configuration into a Checker, check() asks its feeds in turn for an Update, download() puts the
 * package in a staging folder beside the installed tree, and install() verifies it again before
 * install_tree() unpacks it and exchanges the two trees in one rename. The Package object owns the
 * staging folder and deletes it when destroyed, so it has to live until install() returns. A
 * refusal before the exchange leaves the installed tree as it was.
 */
#include "updates/component.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/openat2.h>
#include <signal.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "updates/minisign.h"
#include "util/json.h"
#include "util/process.h"
#include "util/text.h"
#include "shell/installed.h"

namespace velmora::updates {
namespace fs = std::filesystem;

namespace {

constexpr const char* kExecutable = "velmora-app";
// Only a tree unpacked from a velmora package carries this file; a tree laid out by a system package
// manager or by `cmake --install` does not, and is left to whoever installed it.
constexpr const char* kMarker = "Resources/self-update";

std::string sys_error(int err) { return std::strerror(err); }

// A final newline adds no empty line, but a blank line in the middle is kept: "a\n\nb\n" gives
// "a", "" and "b". check_entries pairs two listings by index, so a dropped line would shift the
// later pairs.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

std::expected<util::ProcessResult, std::string> tar(std::vector<std::string> args) {
    util::ProcessOptions o;
    o.argv = {"tar"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.search_path = "/usr/bin:/bin";
    // GNU tar takes extra options from TAR_OPTIONS, which could change what is listed or unpacked.
    // The C locale keeps its output in one form whatever the user's settings.
    o.env = {{"LC_ALL", "C"}, {"TAR_OPTIONS", std::nullopt}};
    auto r = util::run(o);
    if (!r) return std::unexpected(r.error());
    return r;
}

bool out_of_room(int err) { return err == ENOSPC || err == EDQUOT; }

bool says_out_of_room(std::string_view text) {
    return text.find(std::strerror(ENOSPC)) != std::string_view::npos ||
           text.find(std::strerror(EDQUOT)) != std::string_view::npos;
}

std::string package_damaged(const util::ProcessResult& r) {
    std::string why(util::trim(r.err));
    return "the update package is damaged" + (why.empty() ? std::string() : ": " + why);
}

// A name as the archive lists it, without leading "./" and trailing "/".
std::string_view plain_name(std::string_view name) {
    while (name.starts_with("./")) name.remove_prefix(2);
    while (name.ends_with("/")) name.remove_suffix(1);
    return name;
}

// Empty parts are kept, and an empty path gives one empty part. The result is therefore never
// empty, which stays_inside relies on when it drops the last part.
std::vector<std::string_view> parts(std::string_view path) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

// Whether a link at `name` (inside the tree) to the relative `target` stays inside the tree, read as
// written; links through other links are followed on disk once unpacked.
bool stays_inside(std::string_view name, std::string_view target) {
    auto where = parts(name);
    where.pop_back();
    // The link's own name is dropped, so depth counts the folders above it. For bin/x it starts at
    // 1: the target ../share/y goes 0, 1, 2 and stays inside, while ../../etc goes 0, -1 and is
    // refused, even if later parts would come back up.
    long depth = static_cast<long>(where.size());
    for (auto part : parts(target)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (--depth < 0) return false;
        } else {
            ++depth;
        }
    }
    return true;
}

constexpr std::string_view kLinkOutside = "a link that leads outside the tree";

// Every entry must be a plain file, a folder or a link that stays inside the tree, under bin/, Resources/
// or share/: no devices, no hard links, no absolute names, no "..", and nothing stored through a link, so
// that unpacking can write nowhere but the staging folder. The links unpacked are checked again on disk
// (links_stay_inside). Returns the links' names.
std::expected<std::vector<std::string>, std::string> check_entries(const fs::path& package) {
    auto names = tar({"-t", "-z", "-f", package.string()});
    if (!names) return std::unexpected(names.error());
    if (names->exit_code != 0) return std::unexpected(package_damaged(*names));
    // The plain listing gives the exact names, the verbose one the kinds and link targets. They
    // are matched by position, so unequal counts end the check.
    auto listing = tar({"-t", "-v", "-z", "-f", package.string()});
    if (!listing) return std::unexpected(listing.error());
    if (listing->exit_code != 0) return std::unexpected(package_damaged(*listing));
    auto n = split_lines(names->out);
    auto v = split_lines(listing->out);
    if (n.empty()) return std::unexpected(std::string("the update package is empty"));
    if (n.size() != v.size()) return std::unexpected(std::string("the update package can't be read safely"));
    std::vector<std::string> links;
    std::vector<std::string_view> plain;
    for (size_t i = 0; i < n.size(); ++i) {
        const std::string& name = n[i];
        auto refuse = [&](std::string_view why) {
            return std::unexpected("the update package holds " + util::quoted(name) + ", " + std::string(why));
        };
        // A verbose line starts with the entry's type, as in ls: "-" for a file, "d" for a folder,
        // "l" for a link. A hard link shows as "h" and a device as "b" or "c", so those are
        // refused.
        char kind = v[i].empty() ? '?' : v[i][0];
        if (kind != '-' && kind != 'd' && kind != 'l') return refuse("which is not a plain file, folder or link");
        if (name.empty() || name[0] == '/') return refuse("an absolute name");
        // tar lists a newline or other control character as a backslash escape, so such a listed
        // name is not the name that would be unpacked and can't be judged by its text.
        if (name.find('\\') != std::string::npos) return refuse("a name with escaped characters");
        std::string_view rest = plain_name(name);
        // Added before the branch that skips the root entry, so that plain[i] and n[i] stay the
        // same entry for the last loop.
        plain.push_back(rest);
        // An entry such as "./" stands for the tree's root and is left with no name here; a link
        // in that place would redirect the whole tree.
        if (rest.empty() || rest == ".") {
            if (kind == 'l') return refuse(kLinkOutside);
            continue;
        }
        std::string_view first = rest.substr(0, rest.find('/'));
        if (first != "bin" && first != "Resources" && first != "share")
            return refuse("which is outside bin/, Resources/ and share/");
        for (auto part : parts(rest))
            if (part == "..") return refuse("a name that climbs out with \"..\"");
        if (kind == 'l') {
            // The verbose listing ends with "{name} -> {target}"; the plain listing gives the name.
            std::string marker = " " + name + " -> ";
            // Looking for the name together with the arrow, not for the first arrow, keeps a name
            // that itself holds " -> " from being cut in the wrong place.
            size_t at = v[i].find(marker);
            if (at == std::string::npos) return std::unexpected(std::string("the update package can't be read safely"));
            std::string_view target = std::string_view(v[i]).substr(at + marker.size());
            if (target.empty() || target[0] == '/' || target.find('\\') != std::string_view::npos ||
                !stays_inside(rest, target))
                return refuse(kLinkOutside);
            links.emplace_back(rest);
        }
    }
    // Unpacking through a link would write wherever the link leads.
    std::set<std::string_view> link_names(links.begin(), links.end());
    // Every leading path is looked up: for share/a/b these are share and share/a. The links were
    // all gathered first, so a name is caught even when its link comes later in the archive.
    for (size_t i = 0; i < plain.size(); ++i) {
        std::string_view rest = plain[i];
        for (size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/', slash + 1))
            if (link_names.contains(rest.substr(0, slash)))
                return std::unexpected("the update package holds " + util::quoted(n[i]) + ", a name under a link");
    }
    return links;
}

// Follows each unpacked link the way the system will, refusing resolution that leaves `tree` (a chain of
// links each harmless alone can still lead out).
std::expected<void, std::string> links_stay_inside(const fs::path& tree, const std::vector<std::string>& links) {
    if (links.empty()) return {};
    int root = ::open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return std::unexpected("couldn't check the update's links: " + sys_error(errno));
    std::expected<void, std::string> result;
    for (const auto& link : links) {
        open_how how{};
        // O_PATH resolves the name without opening the file for reading, and without O_NOFOLLOW
        // the link itself is followed. RESOLVE_BENEATH makes the kernel fail when a step leaves
        // root, by ".." or by an absolute link.
        how.flags = O_PATH | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH;
        long fd = ::syscall(SYS_openat2, root, link.c_str(), &how, sizeof how);
        if (fd >= 0) {
            ::close(static_cast<int>(fd));
            continue;
        }
        // A link to a name that is not there leads nowhere, which is harmless.
        if (errno == ENOENT || errno == ENOTDIR) continue;
        if (errno == ENOSYS) break;  // an old kernel: the check of the names as written stands alone
        // Other errors, a loop of links among them, are refused too: a link that can't be resolved
        // is not let through.
        result = std::unexpected("the update package holds " + util::quoted(link) + ", " + std::string(kLinkOutside));
        break;
    }
    ::close(root);
    return result;
}

// Puts every unpacked file and folder on disk, so that the exchange never publishes a tree whose contents
// a power cut could still lose.
std::expected<void, std::string> sync_tree(const fs::path& tree) {
    auto sync = [](const fs::path& path, int flags) -> int {
        // O_NOFOLLOW makes the open fail if the last name is a link, so the sync never reaches a
        // file elsewhere.
        int fd = ::open(path.c_str(), flags | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return errno;
        int err = ::fsync(fd) == 0 ? 0 : errno;
        ::close(fd);
        return err;
    };
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        auto status = it->symlink_status(ec);
        if (ec) break;
        int err = 0;
        if (fs::is_regular_file(status)) err = sync(it->path(), 0);
        else if (fs::is_directory(status)) err = sync(it->path(), O_DIRECTORY);
        if (err) return std::unexpected(err == ENOSPC || err == EDQUOT ? no_room(tree.parent_path().parent_path())
                                                                       : "couldn't save the update: " + sys_error(err));
    }
    if (ec) return std::unexpected("couldn't save the update: " + ec.message());
    // The iterator doesn't yield its starting folder, so the top folder needs a sync of its own.
    if (int err = sync(tree, O_DIRECTORY)) return std::unexpected("couldn't save the update: " + sys_error(err));
    return {};
}

// Reports no failure: install_tree calls it after the exchange, when the new tree is already in
// place.
void sync_folder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// For /opt/velmora this gives ".velmora.update-", to which stage() adds the process id.
// remove_stale_staging() recognises folders by the same form, so the two have to change together.
std::string staging_prefix(const fs::path& prefix) { return "." + prefix.filename().string() + ".update-"; }

}  // namespace

CheckerBuilder::CheckerBuilder(const shell::Config& config) {
    checker_.endpoints = config.update_endpoints;
    checker_.pubkey = config.update_pubkey;
    checker_.install_prefix = config.install_prefix;
    version_text_ = config.version;
    checker_.offered = newer;
}

CheckerBuilder& CheckerBuilder::comparison(Comparison compare) {
    checker_.offered = std::move(compare);
    return *this;
}

CheckerBuilder& CheckerBuilder::pubkey(std::string key) {
    checker_.pubkey = std::move(key);
    return *this;
}

// Takes all the addresses or none: a refused one returns its error and leaves the earlier list in
// place.
std::expected<void, std::string> CheckerBuilder::endpoints(const std::vector<std::string>& urls) {
    for (const auto& url : urls)
        if (auto ok = check_address(url); !ok) return std::unexpected(ok.error());
    checker_.endpoints = urls;
    return {};
}

// Addresses from the configuration have not passed through endpoints(), so they are checked here.
// The key is parsed only to refuse a bad one early; the Checker keeps its text, which download()
// and install() parse again.
std::expected<Checker, std::string> CheckerBuilder::build() const {
    Checker c = checker_;
    if (c.endpoints.empty()) return std::unexpected(std::string("this build names no update feed"));
    for (const auto& url : c.endpoints)
        if (auto ok = check_address(url); !ok) return std::unexpected(ok.error());
    if (util::trim(c.pubkey).empty()) return std::unexpected(std::string("this build has no update public key"));
    if (auto key = parse_public_key(c.pubkey); !key) return std::unexpected(key.error());
    auto running = parse_version(version_text_);
    if (!running) return std::unexpected("this build's own version is not a semantic version: " + running.error());
    c.running = *running;
    return c;
}

// An equal version gives 0 and is not offered, so a build is not installed over itself.
bool newer(const Version& running, const Version& offered) { return precedence(offered, running) > 0; }

// Chosen at compile time, so a 32-bit build on a 64-bit machine still asks for the 32-bit package.
// The text has to match both a key under "platforms" in the feed and the platform word in the
// signature.
std::string platform_key() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__i386__)
    return "linux-i686";
#elif defined(__arm__)
    return "linux-armv7";
#else
    return "linux-unknown";
#endif
}

std::expected<Update, std::string> parse_feed(std::string_view body, const std::string& from) {
    auto doc = util::parse_strict(body);
    if (!doc) return std::unexpected("the update feed at " + from + " is not JSON: " + doc.error());
    if (!doc->is_object()) return std::unexpected("the update feed at " + from + " is not a JSON object");
    auto text_at = [&](const nlohmann::json& obj, const char* key) -> std::optional<std::string> {
        auto it = obj.find(key);
        if (it == obj.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto version_text = text_at(*doc, "version");
    if (!version_text) return std::unexpected("the update feed at " + from + " names no \"version\"");
    auto version = parse_version(*version_text);
    if (!version) return std::unexpected("the update feed at " + from + " names " + version.error());
    auto platforms = doc->find("platforms");
    std::string platform = platform_key();
    // contains() comes before the index, because operator[] on a JSON object that isn't const
    // would add a missing key.
    if (platforms == doc->end() || !platforms->is_object() || !platforms->contains(platform) ||
        !(*platforms)[platform].is_object())
        return std::unexpected("the update feed at " + from + " has no package for " + platform);
    const auto& entry = (*platforms)[platform];
    auto url = text_at(entry, "url");
    auto signature = text_at(entry, "signature");
    if (!url || !signature)
        return std::unexpected("the update feed at " + from + " gives no \"url\" and \"signature\" for " + platform);
    Update u;
    // Kept as the parsed version's own text, not as the feed wrote it, so that
    // check_signed_release can compare it as a plain string.
    u.version = version->text();
    u.url = *url;
    u.signature = *signature;
    return u;
}

// The first feed with a usable answer decides, even when it offers nothing newer. Later ones are
// asked only after a failed fetch, a status outside 200 to 299 or a body that can't be read. With
// 500 from the first and 204 from the second, the result is empty, not an error; when all fail,
// the last error is returned.
std::expected<std::optional<Update>, std::string> check(const Checker& checker) {
    std::string last_error = "this build names no update feed";
    for (const auto& endpoint : checker.endpoints) {
        auto answer = http_get(endpoint);
        if (!answer) {
            last_error = "couldn't fetch the update feed at " + endpoint + ": " + answer.error();
            continue;
        }
        if (answer->status == 204) return std::optional<Update>();
        if (answer->status < 200 || answer->status > 299) {
            last_error = "the update feed at " + endpoint + " answered " + std::to_string(answer->status) + " " +
                         reason_phrase(answer->status);
            continue;
        }
        auto update = parse_feed(answer->body, endpoint);
        if (!update) {
            last_error = update.error();
            continue;
        }
        auto offered = parse_version(update->version);
        if (!checker.offered(checker.running, *offered)) return std::optional<Update>();
        // The key and the prefix come from the checker, so a feed can't name the key that vouches
        // for its own package.
        update->pubkey = checker.pubkey;
        update->install_prefix = checker.install_prefix;
        return std::optional<Update>(std::move(*update));
    }
    return std::unexpected(last_error);
}

std::expected<void, std::string> check_signed_release(const Update& update) {
    auto key = parse_public_key(update.pubkey);
    if (!key) return std::unexpected(key.error());
    auto comment = trusted_comment(*key, update.signature);
    if (!comment) return std::unexpected(comment.error());
    std::optional<std::string> version, platform;
    size_t start = 0;
    while (start < comment->size()) {
        // Two separators in a row give an empty word, which matches neither prefix. When a word is
        // repeated, the last one counts.
        size_t end = comment->find_first_of(" \t", start);
        if (end == std::string::npos) end = comment->size();
        std::string_view word = std::string_view(*comment).substr(start, end - start);
        if (word.starts_with("version:")) version = std::string(word.substr(8));
        if (word.starts_with("platform:")) platform = std::string(word.substr(9));
        start = end + 1;
    }
    if (!version || !platform)
        return std::unexpected(std::string(
            "the update's signature doesn't say which version and platform it is for, so it can't be trusted "
            "to be the version offered"));
    // Brought to the same form as update.version; text that doesn't parse is compared as written.
    if (auto parsed = parse_version(*version)) version = parsed->text();
    if (*version != update.version || *platform != platform_key())
        return std::unexpected("the update feed offers " + update.version + " for " + platform_key() +
                               ", but its package is signed as " + *version + " for " + *platform);
    return {};
}

std::expected<Package, std::string> Package::stage(const fs::path& prefix) {
    // The folder lies beside the installed tree because the exchange in install_tree needs both on
    // one file system. The process id keeps two running copies apart and lets remove_stale_staging
    // see whether the owner still runs.
    fs::path folder = prefix.parent_path() / (staging_prefix(prefix) + std::to_string(::getpid()));
    std::error_code ec;
    // Clears what an earlier attempt under the same id left. An error here can be ignored, since
    // mkdir then fails on the folder still in the way.
    fs::remove_all(folder, ec);
    if (::mkdir(folder.c_str(), 0700) != 0) {
        int err = errno;
        if (out_of_room(err)) return std::unexpected(no_room(prefix.parent_path()));
        return std::unexpected("couldn't stage the update in " + folder.string() + ": " + sys_error(err));
    }
    return Package(std::move(folder));
}

// The source is cleared by hand because a moved-from path has no promised value, and its
// destructor could otherwise delete the folder this object now owns.
Package::Package(Package&& other) noexcept : folder_(std::move(other.folder_)) { other.folder_.clear(); }

Package& Package::operator=(Package&& other) noexcept {
    if (this != &other) {
        std::error_code ec;
        // The folder held so far is deleted first, as nothing would own it after the path is
        // replaced.
        if (!folder_.empty()) fs::remove_all(folder_, ec);
        folder_ = std::move(other.folder_);
        other.folder_.clear();
    }
    return *this;
}

Package::~Package() {
    if (folder_.empty()) return;
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

std::expected<Package, std::string> download(const Update& update, const OnChunk& on_chunk) {
    auto address = check_address(update.url);
    if (!address) return std::unexpected(address.error());
    auto key = parse_public_key(update.pubkey);
    if (!key) return std::unexpected(key.error());
    // Checked before anything is fetched, so an offer that doesn't match its signature costs no
    // download and no staging folder.
    if (auto ok = check_signed_release(update); !ok) return std::unexpected(ok.error());
    auto prefix = installation(update.install_prefix);
    if (!prefix) return std::unexpected(prefix.error());
    auto package = Package::stage(*prefix);
    if (!package) return std::unexpected(package.error());
    // From here on an early return destroys package, and with it the folder and the partial file.
    int fd = ::open(package->file().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected("couldn't stage the update in " + package->folder().string() + ": " + sys_error(errno));
    auto status = http_download(update.url, fd, on_chunk);
    // close() can report a write the system had put off, so its result is kept. The download's own
    // error is looked at first, being nearer the cause.
    int closed = ::close(fd) == 0 ? 0 : errno;
    if (!status) {
        if (out_of_room(status.error().write_error)) return std::unexpected(no_room(prefix->parent_path()));
        return std::unexpected("couldn't download the update: " + status.error().text);
    }
    if (*status < 200 || *status > 299)
        return std::unexpected("`Download request failed with status: " + std::to_string(*status) + " " +
                               reason_phrase(*status) + "`");
    if (closed) {
        if (out_of_room(closed)) return std::unexpected(no_room(prefix->parent_path()));
        return std::unexpected("couldn't stage the update: " + sys_error(closed));
    }
    if (auto ok = verify_file(*key, package->file(), update.signature); !ok) return std::unexpected(ok.error());
    return package;
}

// Repeats the checks of download(), because time may pass between the two calls and the two
// arguments need not belong together.
std::expected<void, std::string> install(const Update& update, const Package& package) {
    auto key = parse_public_key(update.pubkey);
    if (!key) return std::unexpected(key.error());
    if (auto ok = check_signed_release(update); !ok) return std::unexpected(ok.error());
    if (auto ok = verify_file(*key, package.file(), update.signature); !ok) return std::unexpected(ok.error());
    auto prefix = installation(update.install_prefix);
    if (!prefix) return std::unexpected(prefix.error());
    return install_tree(*prefix, package);
}

// Decides whether this copy may replace itself and returns its root: /opt/velmora for
// /opt/velmora/bin/velmora-app. A configured prefix goes before the running program's path, but
// both must pass the same tests for the folder, the executable and the marker.
std::expected<fs::path, std::string> installation(const std::string& install_prefix) {
    std::error_code ec;
    fs::path prefix;
    if (!install_prefix.empty()) {
        // Links are resolved, so the later rename exchanges the real folder and not a link to it.
        prefix = fs::weakly_canonical(install_prefix, ec);
        if (ec) return std::unexpected(install_prefix + ": " + ec.message());
    } else {
        fs::path exe = shell::installed_executable();
        if (exe.empty()) return std::unexpected(std::string("couldn't find the running velmora"));
        if (exe.filename() != kExecutable || exe.parent_path().filename() != "bin")
            return std::unexpected("this velmora (" + exe.string() +
                                   ") is a development build, not an installed one; it can't update itself");
        prefix = exe.parent_path().parent_path();
    }
    if (!fs::is_directory(prefix / "Resources", ec) || !fs::is_regular_file(prefix / "bin" / kExecutable, ec))
        return std::unexpected("this velmora (" + prefix.string() +
                               ") is a development build, not an installed one; it can't update itself");
    if (!fs::exists(prefix / kMarker, ec))
        return std::unexpected("this velmora (" + prefix.string() +
                               ") was installed by a system package; update it with the package manager that "
                               "installed it");
    if (prefix == prefix.root_path()) return std::unexpected(std::string("velmora can't replace the root folder"));
    return prefix;
}

std::expected<void, std::string> install_tree(const fs::path& prefix, const Package& package) {
    // Names are judged before anything is unpacked; links_stay_inside can only follow afterwards,
    // since it needs the links on disk.
    auto links = check_entries(package.file());
    if (!links) return std::unexpected(links.error());
    fs::path tree = package.folder() / "tree";
    const fs::path parent = prefix.parent_path();
    std::error_code ec;
    auto fail = [&](std::string why) -> std::expected<void, std::string> {
        std::error_code ignored;
        fs::remove_all(tree, ignored);
        return std::unexpected(std::move(why));
    };
    struct stat st{};
    // The new tree takes over the installed folder's permissions, or 0755 when they can't be read.
    // Until it is complete it stays at 0700, closed to other users.
    mode_t mode = ::stat(prefix.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
    if (::mkdir(tree.c_str(), 0700) != 0) {
        int err = errno;
        return fail(out_of_room(err) ? no_room(parent) : "couldn't stage the update in " + tree.string() + ": " + sys_error(err));
    }
    // Run as root, tar would restore the owners named in the archive; --no-same-owner gives the
    // files to the current user instead. --no-overwrite-dir keeps an entry for "./" from changing
    // the mode of the tree folder.
    auto unpacked = tar({"-x", "-z", "-f", package.file().string(), "-C", tree.string(), "--no-same-owner",
                         "--no-overwrite-dir"});
    if (!unpacked) return fail(unpacked.error());
    if (unpacked->exit_code != 0) return fail(says_out_of_room(unpacked->err) ? no_room(parent) : package_damaged(*unpacked));
    if (auto ok = links_stay_inside(tree, *links); !ok) return fail(ok.error());
    struct stat exe{};
    // lstat doesn't follow links, so the program has to be a real file that its owner can execute.
    // Without the marker, installation() would refuse every later update of this tree.
    if (::lstat((tree / "bin" / kExecutable).c_str(), &exe) != 0 || !S_ISREG(exe.st_mode) ||
        !(exe.st_mode & S_IXUSR) || !fs::exists(tree / kMarker, ec))
        return fail("the update package is not a velmora install tree (bin/velmora-app and " + std::string(kMarker) +
                    " are needed)");
    if (::chmod(tree.c_str(), mode) != 0) return fail("couldn't stage the update: " + sys_error(errno));
    if (auto ok = sync_tree(tree); !ok) return fail(ok.error());
    // One step: the new tree takes the installed tree's name and the old one takes the staging name.
    if (::renameat2(AT_FDCWD, tree.c_str(), AT_FDCWD, prefix.c_str(), RENAME_EXCHANGE) != 0)
        return fail("couldn't put the update in place of " + prefix.string() + ": " + sys_error(errno));
    // The exchange changed an entry in both folders, so both are synced before the old tree is
    // deleted. Otherwise a power cut could bring the old tree back under the installed name with
    // files already gone.
    sync_folder(parent);
    sync_folder(package.folder());
    // Only now, with the new tree on disk under the installed name, does the old one go.
    fs::remove_all(tree, ec);
    return {};
}

void remove_stale_staging(const fs::path& prefix) {
    const std::string start = staging_prefix(prefix);
    std::error_code ec;
    for (auto it = fs::directory_iterator(prefix.parent_path(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.starts_with(start)) continue;
        std::string digits = name.substr(start.size());
        // Nine digits give at most 999999999, which fits a 32-bit pid_t and keeps stol from
        // throwing. A name such as .velmora.update-old is left alone.
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        // Signal 0 only asks whether the process exists: success means it runs, EPERM that it runs
        // under another user, and ESRCH that it is gone. This process's own folder is skipped, as
        // a download may be filling it.
        pid_t pid = static_cast<pid_t>(std::stol(digits));
        // Only a folder whose process is gone: another copy of velmora may be installing right now.
        if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

std::string no_room(const fs::path& folder) {
    return "there isn't enough free disk space for the update in " + folder.string() +
           "; free some space and try again";
}

}  // namespace velmora::updates
