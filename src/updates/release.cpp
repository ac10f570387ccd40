/*
 * Moves an installation between the stable and release-branch feeds and reports progress over a
 * channel. stable_check only looks, while return_to_stable and release_build_install prepare a
 * PluginFeed, a gate and a rule and hand them to install_build. One feed object has to serve the
 * whole run, because check stores the update that download and install act on. An empty optional,
 * or JSON null, means that nothing was wanted, not that something failed.
 */
#include "updates/release.h"

#include "updates/gate.h"
#include "updates/kinds.h"

namespace velmora::updates {
namespace {

util::Json version_json(const std::optional<std::string>& v) { return v ? util::Json(*v) : util::Json(nullptr); }

// Fails with a message naming this build, because the rules for moving between feeds need a parsed
// version to compare.
std::expected<Version, std::string> running_version(const shell::App& app) {
    auto v = parse_version(app.config().version);
    if (!v) return std::unexpected("this build's own version is not a semantic version: " + v.error());
    return v;
}

}  // namespace

// Gives the version on offer, or an empty optional when there is none, and remembers the update.
// The release feed's address is derived from the stable one: "feed/latest.json" becomes
// "feed/release/latest.json".
std::expected<std::optional<std::string>, std::string> PluginFeed::check() {
    auto address = stable_endpoint(app_);
    if (!address) return std::unexpected(std::string("this build names no update feed"));
    std::expected<Checker, std::string> checker;
    if (stable_) {
        checker = stable_updater(app_, *address);
    } else {
        constexpr std::string_view latest = "latest.json";
        if (address->size() < latest.size() || !address->ends_with(latest))
            return std::unexpected(std::string("this build's update feed has no release feed"));
        checker = release_updater(app_, address->substr(0, address->size() - latest.size()) + "release/latest.json");
    }
    if (!checker) return std::unexpected(checker.error());
    // Qualified with the namespace because plain `check` would name this member; the same holds
    // for download and install below.
    auto found = updates::check(*checker);
    if (!found) return std::unexpected(found.error());
    // Replaces the result of an earlier check, even with nothing. When the check fails, this line
    // is not reached and the earlier update stays.
    update_ = std::move(*found);
    if (!update_) return std::optional<std::string>();
    return std::optional<std::string>(update_->version);
}

// Needs a successful check that found something; otherwise it returns an error without fetching.
std::expected<Package, std::string> PluginFeed::download(const OnChunk& on_chunk) const {
    if (!update_) return std::unexpected(std::string("no release-branch build to download"));
    return updates::download(*update_, on_chunk);
}

std::expected<void, std::string> PluginFeed::install(const Package& package) const {
    if (!update_) return std::unexpected(std::string("no release-branch build to install"));
    return updates::install(*update_, package);
}

util::Json progress_found(const std::string& version) {
    util::Json j = util::Json::object();
    j["kind"] = "found";
    j["version"] = version;
    return j;
}

// `downloaded` is the running sum, not the size of one piece. An unknown total is sent as null, so
// that it can't be mistaken for zero.
util::Json progress_downloading(uint64_t downloaded, std::optional<uint64_t> total) {
    util::Json j = util::Json::object();
    j["kind"] = "downloading";
    j["downloaded"] = downloaded;
    j["total"] = total ? util::Json(*total) : util::Json(nullptr);
    return j;
}

util::Json progress_installing() {
    util::Json j = util::Json::object();
    j["kind"] = "installing";
    return j;
}

// The returned function keeps its own copy of the channel pointer. With a null channel it does
// nothing, so callers need not test for one.
Progress progress_sender(shell::ChannelPtr channel) {
    return [channel](const util::Json& message) {
        if (!channel) return;
        try {
            channel->send(message);
        } catch (...) {
            // Progress is best effort; the install goes on.
        }
    };
}

// The steps are gate, check, rule, download, gate, install; a failure at any step ends the run
// with its error. The lambda captures by reference, so it must finish before this function
// returns, as its returned result implies.
InstallResult install_build(shell::App& app, const Version& running, const Gate& gate, ReleaseFeed& feed,
                            const WantedRule& wanted, const Progress& progress) {
    if (auto ok = gate(); !ok) return std::unexpected(ok.error());
    return exclusive(app, [&]() -> InstallResult {
        auto found = feed.check();
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::optional<std::string>();
        const std::string version = **found;
        // Asked before the download, so an unwanted version costs no transfer and sends no
        // progress.
        auto want = wanted(running, version);
        if (!want) return std::unexpected(want.error());
        if (!*want) return std::optional<std::string>();
        progress(progress_found(version));
        // The feed reports the length of each piece, so the sum is kept here: pieces of 1000 and
        // 500 bytes are reported as 1000 and then 1500.
        uint64_t downloaded = 0;
        auto package = feed.download([&](size_t n, std::optional<uint64_t> total) {
            downloaded += n;
            progress(progress_downloading(downloaded, total));
        });
        if (!package) return std::unexpected(package.error());
        // Asked a second time because a download can take long, and permission may have gone since
        // the first answer.
        if (auto ok = gate(); !ok) return std::unexpected(ok.error());
        progress(progress_installing());
        if (auto ok = feed.install(*package); !ok) return std::unexpected(ok.error());
        return std::optional<std::string>(version);
    });
}

InstallResult install_release_build(shell::App& app, const Version& running, const Gate& gate, ReleaseFeed& feed,
                                    const Progress& progress) {
    return install_build(app, running, gate, feed, release_build_wanted, progress);
}

// Looks without installing, and null covers both an empty feed and a running build that has no
// need to return.
std::expected<util::Json, std::string> stable_check(shell::App& app) {
    if (auto ok = staff_gate_now(app); !ok) return std::unexpected(ok.error());
    auto running = running_version(app);
    if (!running) return std::unexpected(running.error());
    PluginFeed feed(app, /*stable=*/true);
    auto found = feed.check();
    if (!found) return std::unexpected(found.error());
    if (!*found) return util::Json(nullptr);
    auto want = stable_return_wanted(*running, **found);
    if (!want) return std::unexpected(want.error());
    return *want ? util::Json(**found) : util::Json(nullptr);
}

// `version` is the one the caller expects to get. The lambdas hold references to it and to `app`,
// which is sound because install_build uses them before this function returns.
std::expected<util::Json, std::string> return_to_stable(shell::App& app, const std::string& version,
                                                        shell::ChannelPtr on_progress) {
    auto running = running_version(app);
    if (!running) return std::unexpected(running.error());
    PluginFeed feed(app, /*stable=*/true);
    Gate gate = [&app] { return staff_gate_now(app); };
    WantedRule wanted = [&version](const Version& r, const std::string& found) -> std::expected<bool, std::string> {
        // The feed may have moved on since the caller's check. If 1.4.0 was expected and the feed
        // now names 1.4.1, the run stops before the download instead of installing a version
        // nobody agreed to.
        if (found != version)
            return std::unexpected("the stable release is now " + found + ", not " + version + "; check again");
        return stable_return_wanted(r, found);
    };
    auto result = install_build(app, *running, gate, feed, wanted, progress_sender(std::move(on_progress)));
    if (!result) return std::unexpected(result.error());
    return version_json(*result);
}

std::expected<util::Json, std::string> release_build_install(shell::App& app, shell::ChannelPtr on_progress) {
    auto running = running_version(app);
    if (!running) return std::unexpected(running.error());
    PluginFeed feed(app, /*stable=*/false);
    // Passed as a function and not as a result, so that install_build gets a fresh answer each
    // time it asks.
    Gate gate = [&app] { return staff_gate_now(app); };
    auto result = install_release_build(app, *running, gate, feed, progress_sender(std::move(on_progress)));
    if (!result) return std::unexpected(result.error());
    return version_json(*result);
}

}  // namespace velmora::updates
