#pragma once
// The staff-only moves between feeds: the release-branch build and the return to the stable release,
// with progress messages on the page's channel, and the stable check.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "shell/app.h"
#include "shell/channel.h"
#include "updates/component.h"
#include "updates/semver.h"
#include "updates/state.h"

namespace velmora::updates {

// The update component as the staff paths reach it.
class ReleaseFeed {
public:
    virtual ~ReleaseFeed() = default;
    virtual std::expected<std::optional<std::string>, std::string> check() = 0;
    virtual std::expected<Package, std::string> download(const OnChunk& on_chunk) const = 0;
    virtual std::expected<void, std::string> install(const Package& package) const = 0;
};

class PluginFeed : public ReleaseFeed {
public:
    PluginFeed(shell::App& app, bool stable) : app_(app), stable_(stable) {}
    std::expected<std::optional<std::string>, std::string> check() override;
    std::expected<Package, std::string> download(const OnChunk& on_chunk) const override;
    std::expected<void, std::string> install(const Package& package) const override;

private:
    shell::App& app_;
    std::optional<Update> update_;
    bool stable_;
};

// One progress message: {"kind":"found","version":...}, {"kind":"downloading","downloaded":n,"total":n|null},
// {"kind":"installing"}.
util::Json progress_found(const std::string& version);
util::Json progress_downloading(uint64_t downloaded, std::optional<uint64_t> total);
util::Json progress_installing();

using Progress = std::function<void(const util::Json&)>;
// Sends on the channel; a message that cannot be encoded or delivered is dropped.
Progress progress_sender(shell::ChannelPtr channel);

using Gate = std::function<std::expected<void, std::string>()>;
using WantedRule = std::function<std::expected<bool, std::string>(const Version& running, const std::string& found)>;

InstallResult install_build(shell::App& app, const Version& running, const Gate& gate, ReleaseFeed& feed,
                            const WantedRule& wanted, const Progress& progress);
InstallResult install_release_build(shell::App& app, const Version& running, const Gate& gate, ReleaseFeed& feed,
                                    const Progress& progress);

// The commands' bodies.
std::expected<util::Json, std::string> stable_check(shell::App& app);
std::expected<util::Json, std::string> return_to_stable(shell::App& app, const std::string& version,
                                                        shell::ChannelPtr on_progress);
std::expected<util::Json, std::string> release_build_install(shell::App& app, shell::ChannelPtr on_progress);

}  // namespace velmora::updates
