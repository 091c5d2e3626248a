// The program's start: logger first, then the state record (kept for the life of the process), the
// command router and the setup hook, then the window's event loop.
#include "lib.hpp"

#include "commands.hpp"
#include "logging.hpp"
#include "records.hpp"
#include "shell/shell.hpp"

namespace korimbel {

int run(bool automation) {
  logging::init_from_env();

  // Never freed: tasks may still use it while the process exits.
  auto* state = new AppState();

  shell::Options options;
  options.state = state;
  options.handler = [](Invocation inv) { return command_router(std::move(inv)); };
  options.setup = [](const std::shared_ptr<AppHandle>&) -> Expected<void> { return {}; };
  options.automation = automation;
  return shell::run(std::move(options));
}

}  // namespace korimbel
