// Start-up: the logger, the shared state, the command router and the setup hook, then the window's
// event loop.
#pragma once

#include <memory>
#include <string>

#include "invocation.hpp"
#include "result.hpp"

namespace korimbel {

// Runs the program; returns the process status (0 when the window was closed, 101 when start-up
// failed). `automation` lets WebDriver drive the window (in-window tests only).
int run(bool automation = false);

// The per-user data folder of the application: $XDG_DATA_HOME (or ~/.local/share) joined with the
// application identifier.
Expected<std::string> app_data_dir();

// The one-time start-up work once the window exists: the data folder, the database path, the
// schema, then the test server and discovery tasks. A failure is the whole report to print.
Expected<void> setup_app(const std::shared_ptr<AppHandle>& app);

}  // namespace korimbel
