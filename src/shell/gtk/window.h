#pragma once
// The window shell on GTK 3 and WebKitGTK 4.1.
#include <expected>
#include <functional>
#include <string>

#include "shell/app.h"
#include "shell/commands.h"
#include "shell/gtk/tray.h"

namespace shell::gtk {

struct Hooks {
    std::function<void(App&)> manage_state;
    std::function<void(App&)> page_load_started;
    const CommandTable* commands = nullptr;
    std::function<std::expected<void, std::string>(App&)> setup;
    std::function<void(App&)> exit;
};

// Builds a tray icon for the setup hook; the icon is registered under its id for App::tray_set.
std::expected<void, std::string> create_tray(App& app, const std::string& id, const std::string& tooltip,
                                             std::function<void(const TrayEvent&)> on_event);

// Registers the services, the managed state and the hooks, builds the application and runs the event
// loop on the calling thread until the application quits. Returns the process exit status.
int run_app(Config config, Hooks hooks, int argc, char** argv);

}  // namespace shell::gtk
