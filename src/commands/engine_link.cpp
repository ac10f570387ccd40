#include "lib.h"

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

}  // namespace

void add_engine_link(shell::CommandTable& table) { add_install_cli(table); }

}  // namespace commands
