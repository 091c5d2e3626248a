// The desktop shell: one GTK window with a WebKitGTK web view that shows the embedded page, carries
// the page's command invocations to the router and delivers events to the page's listeners.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "invocation.hpp"
#include "result.hpp"

namespace korimbel::shell {

// Returns false when the name is none of the program's commands; the shell then rejects the call.
using CommandHandler = std::function<bool(Invocation)>;
// Runs once, on the main thread, after the window and its web view exist and before the page
// loads. A failure is the full report ("Failed to ...: cause"); start-up then ends.
using SetupHook = std::function<Expected<void>(const std::shared_ptr<AppHandle>&)>;

struct Options {
  AppState* state = nullptr;
  CommandHandler handler;
  SetupHook setup;
  // WebDriver may drive the window (in-window tests only).
  bool automation = false;
};

// Builds the window and runs the event loop on the calling thread until the window closes.
// Returns the process status: 0 when the window was closed, 101 when start-up failed (the report
// has then been written to standard error and, when a display could be opened, shown in a message
// box titled "Korimbel" that the user has closed).
int run(Options options);

}  // namespace korimbel::shell
