// Start-up: the logger, the shared state, the command router and the setup hook, then the window's
// event loop.
#pragma once

namespace korimbel {

// Runs the program; returns the process status (0 when the window was closed, 101 when start-up
// failed). `automation` lets WebDriver drive the window (in-window tests only).
int run(bool automation = false);

}  // namespace korimbel
