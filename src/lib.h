#pragma once
// Start-up, the command table and the window hooks.
#include "shell/app.h"
#include "shell/commands.h"
#include "shell/gtk/tray.h"

namespace velmora {

// Raises the soft open-file limit to 10240, or to the hard limit when that is lower; never lowers it.
void raise_open_file_limit();

// Everything start-up does; returns the process exit status.
int run(int argc, char** argv);

// The page's one command table, with every command of the application.
const shell::CommandTable& command_table();

// The hooks start-up installs with the window shell.
std::expected<void, std::string> on_setup(shell::App& app);
void show_main_window(shell::App& app);
void on_tray_event(shell::App& app, const shell::gtk::TrayEvent& event);
void on_page_load_started(shell::App& app);
void on_exit(shell::App& app);

// Registers the managed state, in start-up's order.
void manage_state(shell::App& app);

// The shell's own commands.
std::expected<void, std::string> check_url(const std::string& url);
std::expected<void, std::string> open_url(const std::string& url);
// The tray's title and tooltip for an inbox count.
std::pair<std::optional<std::string>, std::string> inbox_tray_texts(uint32_t count);

}  // namespace velmora

// Each component adds its own commands to the table.
namespace commands {
void add_shell(shell::CommandTable& table);        // open_url, set_inbox_count, about_read
void add_engine_link(shell::CommandTable& table);  // install_cli, daemon_*
void add_pty_view(shell::CommandTable& table);     // pty_view_*
void add_setup(shell::CommandTable& table);        // setup_*
void add_updates(shell::CommandTable& table);      // app_*
}  // namespace commands
