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

// The request and stream relay. The task commands put their work, with a clone of the managed Engine,
// on the blocking pool.
void add_relay(shell::CommandTable& table) {
    using velmora::daemon::Engine;
    table.add_task("daemon_connect", [](const shell::Args&, shell::App& app) -> shell::Result {
        Engine engine = app.state<Engine>();
        auto info = velmora::daemon::blocking<velmora::daemon::EngineInfo>(
            [engine] { return velmora::daemon::daemon_connect(engine); });
        if (!info) return std::unexpected(info.error());
        return info->to_json();
    });
    table.add_task("daemon_request", [](const shell::Args& a, shell::App& app) -> shell::Result {
        auto method = a.text("method");
        if (!method) return std::unexpected(method.error());
        auto path = a.text("path");
        if (!path) return std::unexpected(path.error());
        auto body = a.optional_text("body");
        if (!body) return std::unexpected(body.error());
        Engine engine = app.state<Engine>();
        auto reply = velmora::daemon::blocking<velmora::daemon::Reply>(
            [engine, method = std::move(*method), path = std::move(*path), body = std::move(*body)] {
                return velmora::daemon::daemon_request(engine, method, path, body);
            });
        if (!reply) return std::unexpected(reply.error());
        return reply->to_json();
    });
    table.add_task("daemon_stream_send", [](const shell::Args& a, shell::App& app) -> shell::Result {
        auto id = a.u32("id");
        if (!id) return std::unexpected(id.error());
        auto data = a.text("data");
        if (!data) return std::unexpected(data.error());
        Engine engine = app.state<Engine>();
        auto sent = velmora::daemon::blocking<std::monostate>(
            [engine, id = *id, data = std::move(*data)]() -> std::expected<std::monostate, std::string> {
                if (auto ok = velmora::daemon::daemon_stream_send(engine, id, data); !ok)
                    return std::unexpected(ok.error());
                return std::monostate{};
            });
        if (!sent) return std::unexpected(sent.error());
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
