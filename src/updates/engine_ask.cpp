// The gate's view of the managed engine: GET requests through Engine::request on a clone of it.
#include <optional>

#include "daemon/engine.h"
#include "daemon/home.h"
#include "shell/tasks.h"
#include "updates/gate.h"

namespace velmora::updates {

// The returned closure owns its copy of the engine, so it can outlive this call and run on another
// thread without reaching back into app.
EngineAsk engine_of(shell::App& app) {
    daemon::Engine engine = app.state<daemon::Engine>();
    return [engine](const std::string& path) -> std::expected<EngineReply, std::string> {
        auto reply = engine.request("GET", path, std::nullopt);
        // Only a failed request becomes an error here; a reply with any HTTP status is passed on,
        // and engine_says or staff_gate tests for 200.
        if (!reply) return std::unexpected(reply.error());
        return EngineReply{reply->status, std::move(reply->body)};
    };
}

std::expected<void, std::string> staff_gate_now(shell::App& app) {
    EngineAsk engine = engine_of(app);
    auto config_text = read_engine_config(daemon::velmora_home());
    auto airgap = airgap_value();
    bool key_present = config_pubkey(app).has_value();
    // The inputs are read first and captured by value, so the blocking work needs no app.
    auto verdict = shell::blocking<bool>([=]() -> std::expected<bool, std::string> {
        if (auto ok = staff_gate(engine, config_text, airgap, key_present); !ok) return std::unexpected(ok.error());
        return true;
    });
    if (!verdict) return std::unexpected(verdict.error());
    return {};
}

}  // namespace velmora::updates
