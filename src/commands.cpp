// The command router. The commands themselves come with their subsystems.
#include "commands.hpp"

namespace korimbel {

bool command_router(Invocation) { return false; }

}  // namespace korimbel
