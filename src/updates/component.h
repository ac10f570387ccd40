#pragma once
// The self-update component: a checker (feed addresses, a minisign key, a version comparison) looks at a
// JSON release feed; an update found there is downloaded whole, its signature verified over the exact
// bytes received, and installed over the running application's installed tree. Formats: docs/updates.md.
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

// Asks each endpoint in turn until one answers; none when the feed's release is not offered.
std::expected<std::optional<Update>, std::string> check(const Checker& checker);

// The whole package, returned only once its signature has verified.
std::expected<std::string, std::string> download(const Update& update, const OnChunk& on_chunk);

// Verifies the bytes once more and swaps them in for the installed tree.
std::expected<void, std::string> install(const Update& update, std::string_view bytes);

// The installed tree that an update replaces, or why this copy may not replace itself.
std::expected<std::filesystem::path, std::string> installation(const std::string& install_prefix);

// Unpacks `package` beside `prefix` and swaps it in with one atomic rename; the old tree stays whole
// on every failure.
std::expected<void, std::string> install_tree(const std::filesystem::path& prefix, std::string_view package);

}  // namespace velmora::updates
