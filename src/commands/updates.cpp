#include "lib.h"

namespace commands {

void add_updates(shell::CommandTable&) {}

}  // namespace commands
