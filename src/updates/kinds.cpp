/*
 * Tells the kind of a build from its version and builds the Checker that looks for its updates.
 * app_updater follows the configured feed, or its rc variant, and compares with `newer`.
 * stable_updater and release_updater serve moves between feeds: they pass a comparison that
 * accepts whatever the feed names. The decision then falls to stable_return_wanted or
 * release_build_wanted, which must be asked after the check.
 */
#include "updates/kinds.h"

#include <charconv>

#include "updates/gate.h"
#include "util/text.h"

namespace velmora::updates {
namespace {

// Looks only right after the first dash: "1.4.0-rc.2" counts, "1.4.0-beta-rc" does not.
bool release_candidate(std::string_view text) {
    auto dash = text.find('-');
    if (dash == std::string_view::npos) return false;
    auto after = text.substr(dash + 1);
    return after.size() >= 2 && after.starts_with("rc");
}

bool offer_everything(const Version&, const Version&) { return true; }

}  // namespace

std::optional<uint64_t> release_run(const Version& version) {
    const auto& b = version.build;
    if (b.size() != 3 || b[0] != "release") return std::nullopt;
    if (b[2].size() != 12) return std::nullopt;
    for (char c : b[2])
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    const auto& run = b[1];
    if (run.empty()) return std::nullopt;
    for (char c : run)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), value);
    // A run too large for 64 bits is refused here instead of wrapping round to a small number.
    if (ec != std::errc() || end != run.data() + run.size()) return std::nullopt;
    return value;
}

// False for release-branch builds and release candidates. Text that doesn't parse and has no rc
// mark gives true.
bool checks_at_launch(std::string_view version_text) {
    if (auto v = parse_version(version_text); v && release_run(*v)) return false;
    return !release_candidate(version_text);
}

std::optional<std::string> stable_endpoint(const shell::App& app) {
    const auto& endpoints = app.config().update_endpoints;
    if (endpoints.empty()) return std::nullopt;
    return endpoints.front();
}

// For a release candidate the last eleven characters are replaced, so "feed/latest.json" becomes
// "feed/rc/latest.json". An address with another ending is used as it is.
std::string endpoint(const std::string& configured, std::string_view version_text) {
    constexpr std::string_view latest = "latest.json";
    if (configured.ends_with(latest) && release_candidate(version_text))
        return configured.substr(0, configured.size() - latest.size()) + "rc/latest.json";
    return configured;
}

std::expected<Checker, std::string> app_updater(const shell::App& app) {
    CheckerBuilder builder(app.config());
    builder.comparison(newer);
    if (auto configured = stable_endpoint(app)) {
        std::string feed = endpoint(*configured, app.config().version);
        // The builder already has the configuration, so endpoints are replaced only when the rc
        // variant differs.
        if (feed != *configured) {
            if (auto ok = check_address(feed); !ok) return std::unexpected(ok.error());
            if (auto ok = builder.endpoints({feed}); !ok) return std::unexpected(ok.error());
        }
    }
    return builder.build();
}

// The key is fetched explicitly and its absence is an error, so this path never builds a Checker
// without one.
std::expected<Checker, std::string> stable_updater(const shell::App& app, const std::string& feed) {
    if (auto ok = check_address(feed); !ok) return std::unexpected(ok.error());
    auto key = config_pubkey(app);
    if (!key) return std::unexpected(std::string("this build has no production update key"));
    CheckerBuilder builder(app.config());
    builder.pubkey(*key);
    if (auto ok = builder.endpoints({feed}); !ok) return std::unexpected(ok.error());
    builder.comparison(offer_everything);
    return builder.build();
}

// Uses release_pubkey, a key separate from the one in stable_updater, with surrounding white space
// removed.
std::expected<Checker, std::string> release_updater(const shell::App& app, const std::string& feed) {
    if (auto ok = check_address(feed); !ok) return std::unexpected(ok.error());
    CheckerBuilder builder(app.config());
    builder.pubkey(trim_unicode(app.config().release_pubkey));
    if (auto ok = builder.endpoints({feed}); !ok) return std::unexpected(ok.error());
    builder.comparison(offer_everything);
    return builder.build();
}

std::expected<bool, std::string> release_build_wanted(const Version& running, std::string_view feed_version) {
    auto found = parse_version(feed_version);
    std::optional<uint64_t> found_run = found ? release_run(*found) : std::nullopt;
    if (!found_run)
        return std::unexpected("the release feed names " + util::quoted(feed_version) + ", not a release-branch build");
    auto order = precedence(*found, running);
    if (order > 0) return true;
    if (order < 0) return false;
    auto running_run = release_run(running);
    // With equal precedence the run number decides: running 57 and finding 58 is wanted, finding
    // 57 or 56 is not. A running build without a run number takes the release build.
    return !(running_run && *running_run >= *found_run);
}

// Precedence is deliberately not compared: a release-branch build may return even to a lower
// stable version, and other builds get false.
std::expected<bool, std::string> stable_return_wanted(const Version& running, std::string_view feed_version) {
    auto found = parse_version(feed_version);
    if (!found || !found->pre.empty() || !found->build.empty())
        return std::unexpected("the stable feed names " + util::quoted(feed_version) + ", not a stable release");
    return release_run(running).has_value();
}

}  // namespace velmora::updates
