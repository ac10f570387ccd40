#include "lib.h"

namespace commands {

void add_engine_link(shell::CommandTable&) {}

}  // namespace commands
