#pragma once
// The kind of the running build (ordinary, release candidate, release branch), the feed and key that
// serve each kind, and the rules that decide whether a staff member's move between feeds is wanted.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "updates/component.h"
#include "updates/semver.h"

namespace velmora::updates {

std::optional<uint64_t> release_run(const Version& version);
bool checks_at_launch(std::string_view version_text);
std::optional<std::string> stable_endpoint(const shell::App& app);
std::string endpoint(const std::string& configured, std::string_view version_text);

std::expected<Checker, std::string> app_updater(const shell::App& app);
std::expected<Checker, std::string> stable_updater(const shell::App& app, const std::string& feed);
std::expected<Checker, std::string> release_updater(const shell::App& app, const std::string& feed);

std::expected<bool, std::string> release_build_wanted(const Version& running, std::string_view feed_version);
std::expected<bool, std::string> stable_return_wanted(const Version& running, std::string_view feed_version);

}  // namespace velmora::updates
