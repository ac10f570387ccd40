#include "support/daemon_relay_support.h"

#include <curl/curl.h>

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

namespace {
size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}
}  // namespace

nlohmann::json RelayStandin::control(const std::string& method, const std::string& path,
                                     const std::optional<nlohmann::json>& body) const {
    auto daemon = info();
    if (!daemon) return nullptr;
    CURL* curl = curl_easy_init();
    std::string url;
    if (daemon->socket) {
        curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, daemon->socket->c_str());
        url = "http://localhost" + path;
    } else {
        url = "http://127.0.0.1:" + std::to_string(*daemon->port) + path;
    }
    std::string answer, payload = body ? body->dump() : std::string();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return nullptr;
    return nlohmann::json::parse(answer, nullptr, false);
}

velmora::daemon::Engine RelayStandin::engine() {
    auto home = home_.path();
    auto count = refreshes_;
    return velmora::daemon::Engine([home, count] {
        ++*count;
        return read_daemon_json(home);
    });
}

}  // namespace testing_support
