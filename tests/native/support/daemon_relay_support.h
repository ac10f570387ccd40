#pragma once
// A running stand-in daemon for the engine-link relay tests: its own engine home, the control routes on,
// a control client (libcurl, independent of the client under test), and an Engine whose start hook reads
// that home's daemon.json the way the real one adopts a running daemon.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/engine.h"
#include "daemon/info.h"
#include "support/standin.h"
#include "support/test_app.h"

namespace testing_support {

enum class Transport { unix_socket, tcp };

// Both transports, for suites that run once over each; `transport_name` names each run "Unix" or "Tcp".
inline constexpr Transport kTransports[] = {Transport::unix_socket, Transport::tcp};
std::string transport_name(const ::testing::TestParamInfo<Transport>& info);

class RelayStandin {
public:
    // Starts the daemon; ASSERT on `ok()` before use.
    explicit RelayStandin(Transport transport, EnvKnobs extra = {});

    bool ok() const { return daemon_.has_value(); }
    const std::string& error() const { return error_; }
    const std::filesystem::path& home() const { return home_.path(); }
    // The daemon as daemon.json names it now.
    std::optional<velmora::daemon::DaemonInfo> info() const;

    // A control call; the answer's JSON (null when it is not JSON).
    nlohmann::json control(const std::string& method, const std::string& path,
                           const std::optional<nlohmann::json>& body = std::nullopt) const;
    // Adds one rule.
    void rule(const nlohmann::json& rule) const { control("POST", "/_control/rules", rule); }
    // The request log of "/v1/" requests and streams.
    nlohmann::json log() const { return control("GET", "/_control/log"); }

    // An Engine whose start hook reads this home's daemon.json (counting its runs).
    velmora::daemon::Engine engine();
    int refreshes() const { return refreshes_->load(); }

private:
    TempDir home_;
    std::optional<StandinDaemon> daemon_;
    std::string error_;
    std::shared_ptr<std::atomic<int>> refreshes_ = std::make_shared<std::atomic<int>>(0);
};

// The start hook's answer for a home: its daemon.json, or "no daemon in {home}".
std::expected<velmora::daemon::DaemonInfo, std::string> read_daemon_json(const std::filesystem::path& home);

}  // namespace testing_support
