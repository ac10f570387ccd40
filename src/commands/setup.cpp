#include "lib.h"

namespace commands {

void add_setup(shell::CommandTable&) {}

}  // namespace commands
