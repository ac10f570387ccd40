#include "lib.h"

#include <variant>

#include "daemon/engine.h"
#include "daemon/relay.h"
#include "daemon/stream.h"
#include "engine.h"

namespace commands {
namespace {

// The command-line link to the engine in the application's resources.
void add_install_cli(shell::CommandTable& table) {
    table.add_sync("install_cli", [](const shell::Args& a, shell::App&) -> shell::Result {
        auto dir = a.optional_text("dir");
        if (!dir) return std::unexpected(dir.error());
        auto replace = a.optional_bool("replace");
        if (!replace) return std::unexpected(replace.error());
        auto link = velmora::engine::install_cli(*dir, replace->value_or(false));
        if (!link) return std::unexpected(link.error());
        return velmora::engine::to_json(*link);
    });
}

// The request and stream relay. The task commands run on the task runtime's elastic pool, which is also
// the blocking pool: each call blocks its own worker and nothing else.
void add_relay(shell::CommandTable& table) {
    using velmora::daemon::Engine;
    table.add_task("daemon_connect", [](const shell::Args&, shell::App& app) -> shell::Result {
        Engine engine = app.state<Engine>();
        auto info = velmora::daemon::blocking<velmora::daemon::EngineInfo>(
            [engine] { return velmora::daemon::daemon_connect(engine); });
        if (!info) return std::unexpected(info.error());
        return info->to_json();
    });
    // The task's own thread does the exchange: handing it on to a second worker and waiting for it would
    // only add two thread hops to every call the page makes.
    table.add_task("daemon_request", [](const shell::Args& a, shell::App& app) -> shell::Result {
        auto method = a.text("method");
        if (!method) return std::unexpected(method.error());
        auto path = a.text("path");
        if (!path) return std::unexpected(path.error());
        auto body = a.optional_text("body");
        if (!body) return std::unexpected(body.error());
        auto reply = velmora::daemon::daemon_request(app.state<Engine>(), *method, *path, *body);
        if (!reply) return std::unexpected(reply.error());
        return std::move(*reply).into_json();
    });
    table.add_task("daemon_stream_send", [](const shell::Args& a, shell::App& app) -> shell::Result {
        auto id = a.u32("id");
        if (!id) return std::unexpected(id.error());
        auto data = a.text("data");
        if (!data) return std::unexpected(data.error());
        if (auto ok = velmora::daemon::daemon_stream_send(app.state<Engine>(), *id, *data); !ok)
            return std::unexpected(ok.error());
        return nullptr;
    });
    table.add_sync("daemon_stream_open", [](const shell::Args& a, shell::App& app) -> shell::Result {
        auto path = a.text("path");
        if (!path) return std::unexpected(path.error());
        auto channel = a.channel("channel");
        if (!channel) return std::unexpected(channel.error());
        auto id = velmora::daemon::daemon_stream_open(app.state<Engine>(), *path, std::move(*channel));
        if (!id) return std::unexpected(id.error());
        return *id;
    });
    table.add_sync("daemon_stream_close", [](const shell::Args& a, shell::App& app) -> shell::Result {
        auto id = a.u32("id");
        if (!id) return std::unexpected(id.error());
        velmora::daemon::daemon_stream_close(app.state<Engine>(), *id);
        return nullptr;
    });
}

}  // namespace

void add_engine_link(shell::CommandTable& table) {
    add_install_cli(table);
    add_relay(table);
}

}  // namespace commands
