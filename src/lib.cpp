// The program's start: logger first, then the state record (kept for the life of the process), the
// command router and the setup hook, then the window's event loop.
#include "lib.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <pwd.h>
#include <unistd.h>

#include "commands.hpp"
#include "config.hpp"
#include "discovery.hpp"
#include "logging.hpp"
#include "mdns/mdns.hpp"
#include "net.hpp"
#include "records.hpp"
#include "runtime.hpp"
#include "server.hpp"
#include "shell/shell.hpp"
#include "storage.hpp"

namespace korimbel {

Expected<std::string> app_data_dir() {
  namespace fs = std::filesystem;
  fs::path base;
  // A relative XDG_DATA_HOME is invalid and ignored, as the XDG rules say.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      const passwd* pw = getpwuid(getuid());
      home = pw ? pw->pw_dir : nullptr;
    }
    if (!home || !*home) return unexpected(std::string("no home directory is known"));
    base = fs::path(home) / ".local" / "share";
  }
  return (base / std::string(config::identifier)).string();
}

Expected<void> setup_app(const std::shared_ptr<AppHandle>& app) {
  auto dir = app_data_dir();
  if (!dir) return unexpected("Failed to resolve app data dir: " + dir.error());

  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec || !std::filesystem::is_directory(*dir)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return unexpected("Failed to create app data dir: " + ec.message() + " (" + *dir + ")");
  }

  std::string path = (std::filesystem::path(*dir) / "korimbel.db").string();
  AppState* state = app->state();
  {
    std::string copy = path;
    auto guard = state->db_path.lock();
    if (guard.poisoned())
      return unexpected(std::string("Failed to set database path: ") + POISONED_LOCK_TEXT);
    *guard = std::move(copy);
  }

  if (auto ok = init_db(path); !ok)
    return unexpected("Failed to initialise database: " + ok.error().message());

  // The multicast DNS engine's own diagnostics (name conflicts, dropped packets) go to the log
  // under its own target.
  mdns::set_log_handler([log = logging::get("mdns")](mdns::LogLevel level, const std::string& text) {
    switch (level) {
      case mdns::LogLevel::Debug: log->debug("{}", text); break;
      case mdns::LogLevel::Info: log->info("{}", text); break;
      case mdns::LogLevel::Warn: log->warn("{}", text); break;
      case mdns::LogLevel::Error: log->error("{}", text); break;
    }
  });

  // The runtime is made here, before the first task. Neither task is ever joined.
  if (auto started = runtime::start(); !started)
    return unexpected("Failed to start the async runtime: " + error_text(started.error()));
  runtime::spawn(server_task(SERVER_PORT));
  runtime::spawn(run_discovery(*state, app));
  return {};
}

int run(bool automation) {
  logging::init_from_env();
  runtime::raise_descriptor_limit();

  // Never freed: tasks may still use it while the process exits.
  auto* state = new AppState();

  shell::Options options;
  options.state = state;
  options.handler = [](Invocation inv) { return command_router(std::move(inv)); };
  options.setup = setup_app;
  options.automation = automation;
  return shell::run(std::move(options));
}

}  // namespace korimbel
