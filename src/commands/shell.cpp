#include "lib.h"

namespace commands {

void add_shell(shell::CommandTable&) {}

}  // namespace commands
