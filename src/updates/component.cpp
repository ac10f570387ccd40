#include "updates/component.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "updates/minisign.h"
#include "util/json.h"
#include "util/process.h"
#include "util/text.h"

namespace velmora::updates {
namespace fs = std::filesystem;

namespace {

constexpr const char* kExecutable = "velmora-app";
// Only a tree unpacked from a velmora package carries this file; a tree laid out by a system package
// manager or by `cmake --install` does not, and is left to whoever installed it.
constexpr const char* kMarker = "Resources/self-update";

std::string sys_error(int err) { return std::strerror(err); }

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

std::expected<util::ProcessResult, std::string> tar(std::vector<std::string> args, std::string_view package) {
    util::ProcessOptions o;
    o.argv = {"tar"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.search_path = "/usr/bin:/bin";
    o.env = {{"LC_ALL", "C"}, {"TAR_OPTIONS", std::nullopt}};
    o.input = std::string(package);
    auto r = util::run(o);
    if (!r) return std::unexpected(r.error());
    return r;
}

std::string package_damaged(const util::ProcessResult& r) {
    std::string why(util::trim(r.err));
    return "the update package is damaged" + (why.empty() ? std::string() : ": " + why);
}

// Every entry must be a plain file or folder under bin/ or Resources/: no links, no devices, no absolute
// names and no "..", so that unpacking can write nowhere but the staging folder.
std::expected<void, std::string> check_entries(std::string_view package) {
    auto names = tar({"-t", "-z", "-f", "-"}, package);
    if (!names) return std::unexpected(names.error());
    if (names->exit_code != 0) return std::unexpected(package_damaged(*names));
    auto listing = tar({"-t", "-v", "-z", "-f", "-"}, package);
    if (!listing) return std::unexpected(listing.error());
    if (listing->exit_code != 0) return std::unexpected(package_damaged(*listing));
    auto n = split_lines(names->out);
    auto v = split_lines(listing->out);
    if (n.empty()) return std::unexpected(std::string("the update package is empty"));
    if (n.size() != v.size()) return std::unexpected(std::string("the update package can't be read safely"));
    for (size_t i = 0; i < n.size(); ++i) {
        const std::string& name = n[i];
        auto refuse = [&](const std::string& why) {
            return std::unexpected("the update package holds " + util::quoted(name) + ", " + why);
        };
        if (v[i].empty() || (v[i][0] != '-' && v[i][0] != 'd')) return refuse("which is not a plain file or folder");
        if (name.empty() || name[0] == '/') return refuse("an absolute name");
        if (name.find('\\') != std::string::npos) return refuse("a name with escaped characters");
        std::string_view rest = name;
        while (rest.starts_with("./")) rest.remove_prefix(2);
        if (rest.empty() || rest == ".") continue;
        std::string_view first = rest.substr(0, rest.find('/'));
        if (first != "bin" && first != "Resources") return refuse("which is outside bin/ and Resources/");
        size_t start = 0;
        while (start <= rest.size()) {
            size_t slash = rest.find('/', start);
            if (slash == std::string_view::npos) slash = rest.size();
            if (rest.substr(start, slash - start) == "..") return refuse("a name that climbs out with \"..\"");
            start = slash + 1;
        }
    }
    return {};
}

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

std::expected<void, std::string> CheckerBuilder::endpoints(const std::vector<std::string>& urls) {
    for (const auto& url : urls)
        if (auto ok = check_address(url); !ok) return std::unexpected(ok.error());
    checker_.endpoints = urls;
    return {};
}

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

bool newer(const Version& running, const Version& offered) { return precedence(offered, running) > 0; }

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
    if (platforms == doc->end() || !platforms->is_object() || !platforms->contains(platform) ||
        !(*platforms)[platform].is_object())
        return std::unexpected("the update feed at " + from + " has no package for " + platform);
    const auto& entry = (*platforms)[platform];
    auto url = text_at(entry, "url");
    auto signature = text_at(entry, "signature");
    if (!url || !signature)
        return std::unexpected("the update feed at " + from + " gives no \"url\" and \"signature\" for " + platform);
    Update u;
    u.version = version->text();
    u.url = *url;
    u.signature = *signature;
    return u;
}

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
        update->pubkey = checker.pubkey;
        update->install_prefix = checker.install_prefix;
        return std::optional<Update>(std::move(*update));
    }
    return std::unexpected(last_error);
}

std::expected<std::string, std::string> download(const Update& update, const OnChunk& on_chunk) {
    auto address = check_address(update.url);
    if (!address) return std::unexpected(address.error());
    auto key = parse_public_key(update.pubkey);
    if (!key) return std::unexpected(key.error());
    auto answer = http_get(update.url, on_chunk);
    if (!answer) return std::unexpected("couldn't download the update: " + answer.error());
    if (answer->status < 200 || answer->status > 299)
        return std::unexpected("`Download request failed with status: " + std::to_string(answer->status) + " " +
                               reason_phrase(answer->status) + "`");
    if (auto ok = verify(*key, answer->body, update.signature); !ok) return std::unexpected(ok.error());
    return std::move(answer->body);
}

std::expected<void, std::string> install(const Update& update, std::string_view bytes) {
    auto key = parse_public_key(update.pubkey);
    if (!key) return std::unexpected(key.error());
    if (auto ok = verify(*key, bytes, update.signature); !ok) return std::unexpected(ok.error());
    auto prefix = installation(update.install_prefix);
    if (!prefix) return std::unexpected(prefix.error());
    return install_tree(*prefix, bytes);
}

std::expected<fs::path, std::string> installation(const std::string& install_prefix) {
    std::error_code ec;
    fs::path prefix;
    if (!install_prefix.empty()) {
        prefix = fs::weakly_canonical(install_prefix, ec);
        if (ec) return std::unexpected(install_prefix + ": " + ec.message());
    } else {
        fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return std::unexpected("couldn't find the running velmora: " + ec.message());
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

std::expected<void, std::string> install_tree(const fs::path& prefix, std::string_view package) {
    if (auto ok = check_entries(package); !ok) return ok;
    fs::path staging = prefix.parent_path() / ("." + prefix.filename().string() + ".update-" + std::to_string(getpid()));
    std::error_code ec;
    fs::remove_all(staging, ec);
    struct stat st{};
    mode_t mode = ::stat(prefix.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
    if (::mkdir(staging.c_str(), 0700) != 0)
        return std::unexpected("couldn't stage the update in " + staging.string() + ": " + sys_error(errno));
    auto fail = [&](std::string why) -> std::expected<void, std::string> {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return std::unexpected(std::move(why));
    };
    auto unpacked = tar({"-x", "-z", "-f", "-", "-C", staging.string(), "--no-same-owner", "--no-overwrite-dir"},
                        package);
    if (!unpacked) return fail(unpacked.error());
    if (unpacked->exit_code != 0) return fail(package_damaged(*unpacked));
    struct stat exe{};
    if (::lstat((staging / "bin" / kExecutable).c_str(), &exe) != 0 || !S_ISREG(exe.st_mode) ||
        !(exe.st_mode & S_IXUSR) || !fs::exists(staging / kMarker, ec))
        return fail("the update package is not a velmora install tree (bin/velmora-app and " + std::string(kMarker) +
                    " are needed)");
    if (::chmod(staging.c_str(), mode) != 0) return fail("couldn't stage the update: " + sys_error(errno));
    // One step: the new tree takes the installed tree's name and the old one takes the staging name.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, prefix.c_str(), RENAME_EXCHANGE) != 0)
        return fail("couldn't put the update in place of " + prefix.string() + ": " + sys_error(errno));
    fs::remove_all(staging, ec);
    return {};
}

}  // namespace velmora::updates
