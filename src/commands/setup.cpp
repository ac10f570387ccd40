/*
 * Lets the page detect the setup and drive one Installer held in the application's state. Starting
 * works out the install command and hands it to the Installer; attaching gives the Installer a
 * listener that forwards events to the page's channel, and write and resize act on that same
 * Installer. Detection and start go through shell::blocking, while the other three are sync
 * commands.
 */
#include "lib.h"

#include "setup/detect.h"
#include "setup/installer.h"
#include "shell/tasks.h"

namespace commands {
namespace {

using velmora::setup::Installer;

// Each event goes to the page's channel; one that cannot be encoded or delivered is dropped.
velmora::setup::Listener to_channel(shell::ChannelPtr channel) {
    // The lambda keeps its own channel pointer for as long as the listener exists. Catching
    // everything stops a failed send from unwinding into the code that emits the event.
    return [channel = std::move(channel)](const util::Json& event) {
        try {
            channel->send(event);
        } catch (...) {
        }
    };
}

// Turns an outcome without a value into a command's result: the error text passes through, and
// success becomes JSON null.
shell::Result nothing(std::expected<void, std::string> done) {
    if (!done) return std::unexpected(done.error());
    return util::Json(nullptr);
}

}  // namespace

void add_setup(shell::CommandTable& table) {
    table.add_task("setup_detect", [](const shell::Args&, shell::App&) -> shell::Result {
        return shell::blocking<util::Json>([]() -> std::expected<util::Json, std::string> {
            auto detection = velmora::setup::detect_here();
            if (!detection) return std::unexpected(detection.error());
            return velmora::setup::to_json(*detection);
        });
    });
    table.add_task("setup_install_start", [](const shell::Args&, shell::App& app) -> shell::Result {
        // The blocking call captures this by reference, so the Installer must stay in the
        // application's state until that call is done.
        auto& installer = app.state<Installer>();
        return shell::blocking<util::Json>([&installer]() -> std::expected<util::Json, std::string> {
            auto command = velmora::setup::install_here();
            if (!command) return std::unexpected(command.error());
            return nothing(installer.start(*command));
        });
    });
    table.add_sync("setup_install_attach", [](const shell::Args& a, shell::App& app) -> shell::Result {
        auto channel = a.channel("channel");
        if (!channel) return std::unexpected(channel.error());
        return nothing(velmora::setup::attach(app.state<Installer>(), to_channel(*channel)));
    });
    table.add_sync("setup_install_write", [](const shell::Args& a, shell::App& app) -> shell::Result {
        auto data = a.text("data");
        if (!data) return std::unexpected(data.error());
        return nothing(velmora::setup::write(app.state<Installer>(), *data));
    });
    table.add_sync("setup_install_resize", [](const shell::Args& a, shell::App& app) -> shell::Result {
        auto cols = a.u16("cols");
        if (!cols) return std::unexpected(cols.error());
        auto rows = a.u16("rows");
        if (!rows) return std::unexpected(rows.error());
        return nothing(velmora::setup::resize(app.state<Installer>(), *cols, *rows));
    });
}

}  // namespace commands
