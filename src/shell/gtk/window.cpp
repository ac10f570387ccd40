#include "shell/gtk/window.h"

namespace shell::gtk {

int run_app(Config, Hooks, int, char**) { return 1; }

}  // namespace shell::gtk
