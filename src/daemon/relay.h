#pragma once
// The page's request relay (the daemon_* task commands' work) and the "--headless-check" switch.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "daemon/engine.h"
#include "daemon/http.h"
#include "shell/tasks.h"
#include "util/json.h"

namespace velmora::daemon {

// The result of daemon_connect. The token, socket and port never leave the native side.
struct EngineInfo {
    std::string version;
    std::uint32_t pid = 0;

    util::Json to_json() const { return util::Json{{"version", version}, {"pid", pid}}; }
};

// How the engine link's commands run blocking work: on the blocking pool, waited for; a worker that
// ended abnormally becomes the task runtime's description of that failure.
template <class T>
std::expected<T, std::string> blocking(std::function<std::expected<T, std::string>()> work) {
    return shell::blocking<T>(std::move(work));
}

// Each runs on the calling thread (a blocking worker).
std::expected<EngineInfo, std::string> daemon_connect(const Engine& engine);
std::expected<Reply, std::string> daemon_request(const Engine& engine, const std::string& method,
                                                 const std::string& path, const std::optional<std::string>& body);
std::expected<void, std::string> daemon_stream_send(const Engine& engine, std::uint32_t id, const std::string& data);

// Asks the engine (started if needed) for "/v1/meta" without a window: 0 and "velmora daemon: {body}" on
// standard output for status 200; 1 and the error or "velmora daemon answered {status}: {body}" on
// standard error otherwise.
int headless_check();

}  // namespace velmora::daemon
