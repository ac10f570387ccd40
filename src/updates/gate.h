#pragma once
// Whether this machine lets the application update itself, and whether the user is one of the maker's
// staff. Every call reads the environment, the engine's settings file and the engine afresh.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/app.h"

namespace velmora::updates {

inline constexpr const char* kNoUpdateKey = "this build has no update key (a local build)";
inline constexpr const char* kUpdatesOff = "updates are off on this machine (air-gapped or app_updates off)";
inline constexpr const char* kEngineSilent = "the velmora engine isn't answering, so whether updates are on isn't known";
inline constexpr const char* kStaffOnly = "only velmora staff can update this build from here";

// One engine request as the gate makes it: GET of a daemon route with no body.
struct EngineReply {
    uint16_t status = 0;
    std::string body;
};
using EngineAsk = std::function<std::expected<EngineReply, std::string>(const std::string& path)>;

// The managed engine, cloned, as an EngineAsk.
EngineAsk engine_of(shell::App& app);

enum class EngineSays { On, Off, Silent };

// One pass, or passes until `deadline` (monotonic clock).
struct WaitRule {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    static WaitRule one_pass() { return {}; }
    static WaitRule until(std::chrono::steady_clock::time_point at) { return {at}; }
};

// Trims Unicode white space at both ends of UTF-8 text.
std::string trim_unicode(std::string_view text);

std::optional<std::string> config_pubkey(const shell::App& app);
bool allowed(const std::optional<std::string>& config_text, const std::optional<std::string>& airgap);
std::string query_value(std::string_view text);
std::optional<nlohmann::json> engine_says(const EngineAsk& engine, const std::string& path);
EngineSays engine_pass(const EngineAsk& engine);
EngineSays wait_for_engine(const EngineAsk& engine, const WaitRule& rule);

// The inputs the gate reads: "config.json" in the engine home (none unless readable UTF-8 text) and
// VELMORA_AIRGAP (none when unset or not UTF-8).
std::optional<std::string> read_engine_config(const std::filesystem::path& engine_home);
std::optional<std::string> airgap_value();

std::expected<void, std::string> may_check(shell::App& app, const std::filesystem::path& engine_home,
                                           const WaitRule& rule);
std::expected<void, std::string> staff_gate(const EngineAsk& engine, const std::optional<std::string>& config_text,
                                            const std::optional<std::string>& airgap, bool key_present);
std::expected<void, std::string> staff_gate_now(shell::App& app);

}  // namespace velmora::updates
