// The command router: the program's seven commands by exact name.
#pragma once

#include "invocation.hpp"

namespace korimbel {

// Answers immediate commands at once, hands deferred ones to tasks, and returns false for any other
// name (the invocation is then dropped unanswered; the bridge rejects the call).
bool command_router(Invocation invocation);

}  // namespace korimbel
