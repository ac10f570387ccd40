#include "support/daemon_relay_support.h"

#include "util/text.h"

namespace testing_support {

std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
    return info.param == Transport::tcp ? "Tcp" : "Unix";
}

std::expected<velmora::daemon::DaemonInfo, std::string> read_daemon_json(const std::filesystem::path& home) {
    auto text = util::read_file(home / "daemon.json");
    if (!text) return std::unexpected("no daemon in " + home.string());
    auto info = velmora::daemon::parse_daemon_info(*text);
    if (!info) return std::unexpected("no daemon in " + home.string());
    return *info;
}

RelayStandin::RelayStandin(Transport transport, EnvKnobs extra) {
    EnvKnobs knobs = {{"VELMORA_STANDIN_CONTROL", "1"},
                      {"VELMORA_STANDIN_LISTEN", transport == Transport::tcp ? "tcp" : "unix"},
                      {"VELMORA_STANDIN_IDLE_MS", "120000"}};
    // A name given in both lists stays in twice, the extra one later.
    knobs.insert(knobs.end(), extra.begin(), extra.end());
    auto started = StandinDaemon::start(home_.path(), knobs);
    if (!started) {
        error_ = started.error();
        return;
    }
    daemon_.emplace(std::move(*started));
}

std::optional<velmora::daemon::DaemonInfo> RelayStandin::info() const {
    auto info = read_daemon_json(home_.path());
    if (!info) return std::nullopt;
    return *info;
}

nlohmann::json RelayStandin::control(const std::string& method, const std::string& path,
                                     const std::optional<nlohmann::json>& body) const {
    auto daemon = info();
    if (!daemon) return nullptr;
    // No body sends none, while a body holding JSON null is sent as the text "null".
    auto answer = standin_request(*daemon, method, path, body ? std::optional(body->dump()) : std::nullopt);
    if (!answer) return nullptr;
    return nlohmann::json::parse(answer->body, nullptr, false);
}

velmora::daemon::Engine RelayStandin::engine() {
    auto home = home_.path();
    // The hook holds copies of the path and of the shared counter, not `this`, so it does not
    // depend on this object's lifetime.
    auto count = refreshes_;
    return velmora::daemon::Engine([home, count] {
        ++*count;
        return read_daemon_json(home);
    });
}

}  // namespace testing_support
