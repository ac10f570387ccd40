#include "lib.h"

namespace commands {

void add_pty_view(shell::CommandTable&) {}

}  // namespace commands
