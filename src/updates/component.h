#pragma once
// The self-update component: a checker (feed addresses, a minisign key, a version comparison) looks at a
// JSON release feed; an update found there is streamed to a file beside the installed tree, its signature
// verified over the exact bytes received, and installed in place of that tree. Formats: docs/updates.md.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/config.h"
#include "updates/http.h"
#include "updates/semver.h"

namespace velmora::updates {

// Given the running version and the version a feed names: whether that release is offered.
using Comparison = std::function<bool(const Version& running, const Version& offered)>;

struct Checker {
    std::vector<std::string> endpoints;
    std::string pubkey;          // Base64 of the minisign public-key file
    Version running;
    Comparison offered;
    std::string install_prefix;  // as configured; empty: the running executable's tree
};

struct Update {
    std::string version;     // the feed's version, rendered
    std::string url;         // the package
    std::string signature;   // Base64 of the package's .minisig file
    std::string pubkey;      // the key of the checker that found it
    std::string install_prefix;
};

class CheckerBuilder {
public:
    // Starts from the configuration's defaults: its endpoints, its key, its version.
    explicit CheckerBuilder(const shell::Config& config);
    CheckerBuilder& comparison(Comparison compare);
    CheckerBuilder& pubkey(std::string key);
    // Replaces the endpoints; an address that breaks the transport rule is refused.
    std::expected<void, std::string> endpoints(const std::vector<std::string>& urls);
    std::expected<Checker, std::string> build() const;

private:
    Checker checker_;
    std::string version_text_;
};

// Offered when newer by precedence (build metadata not counting).
bool newer(const Version& running, const Version& offered);

// The platform's key in a feed's "platforms" object, e.g. "linux-x86_64".
std::string platform_key();

// Reads a feed's body; `from` names it in error texts.
std::expected<Update, std::string> parse_feed(std::string_view body, const std::string& from);

// The signature's trusted comment must name the feed's version and this platform ("version:0.3.0" and
// "platform:linux-x86_64" among its words): the signed bytes then say which release they are, and an older
// package cannot be passed off under a newer version's name.
std::expected<void, std::string> check_signed_release(const Update& update);

// Asks each endpoint in turn until one answers; none when the feed's release is not offered.
std::expected<std::optional<Update>, std::string> check(const Checker& checker);

// A downloaded package in its staging folder beside the installed tree ("{parent}/.{name}.update-{pid}");
// the folder goes when the package does.
class Package {
public:
    // Makes the staging folder (a leftover of this process's own is removed first).
    static std::expected<Package, std::string> stage(const std::filesystem::path& prefix);
    Package(Package&& other) noexcept;
    Package& operator=(Package&& other) noexcept;
    ~Package();
    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path file() const { return folder_ / "package"; }

private:
    explicit Package(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::filesystem::path folder_;
};

// The package written to its staging folder, returned only once its signature has verified. An update
// whose signature vouches for another release is refused before anything is fetched.
std::expected<Package, std::string> download(const Update& update, const OnChunk& on_chunk);

// Verifies the package once more and swaps it in for the installed tree.
std::expected<void, std::string> install(const Update& update, const Package& package);

// The installed tree that an update replaces, or why this copy may not replace itself.
std::expected<std::filesystem::path, std::string> installation(const std::string& install_prefix);

// Unpacks the package into its staging folder and swaps it in with one atomic rename; the old tree stays
// whole on every failure and is removed only once the new one is on disk.
std::expected<void, std::string> install_tree(const std::filesystem::path& prefix, const Package& package);

// Removes the staging folders that processes which have since died left beside `prefix`.
void remove_stale_staging(const std::filesystem::path& prefix);

// What a full disk is reported as, for the folder that ran out of room.
std::string no_room(const std::filesystem::path& folder);

}  // namespace velmora::updates
