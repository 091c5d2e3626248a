// The settable log handler; see mdns.hpp.
#include "mdns/log.hpp"

#include <mutex>

namespace mdns {
namespace {
// Never destroyed: the daemon thread may still log while the process exits.
std::mutex& handler_mutex = *new std::mutex;
LogHandler& handler() {
  static LogHandler* h = new LogHandler;
  return *h;
}
}  // namespace

void set_log_handler(LogHandler h) {
  std::lock_guard lock(handler_mutex);
  handler() = std::move(h);
}

namespace detail {
void log(LogLevel level, const std::string& text) {
  LogHandler h;
  {
    std::lock_guard lock(handler_mutex);
    h = handler();
  }
  if (h) h(level, text);
}
}  // namespace detail
}  // namespace mdns
