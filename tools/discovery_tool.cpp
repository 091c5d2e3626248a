// korimbel-discovery-tool: the program's discovery task on its own, with the real multicast DNS
// engine and the system's host name. Each event meant for the page is one line on standard output
// ("peer-discovered {json}", "peer-removed \"id\""), the task's log goes to standard error. For
// tests across hosts (network namespaces with host names of their own), which need discovery but
// not the window.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "discovery.hpp"
#include "logging.hpp"

namespace {

class PrintingEmitter final : public korimbel::Emitter {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    std::printf("%.*s %s\n", static_cast<int>(event.size()), event.data(), payload_json.c_str());
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

}  // namespace

int main(int argc, char**) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: korimbel-discovery-tool   (runs until SIGINT or SIGTERM)\n");
    return 2;
  }
  // Signals are taken by sigwait on the main thread only.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  korimbel::logging::init_from_env();
  mdns::set_log_handler([log = korimbel::logging::get("mdns")](mdns::LogLevel level,
                                                               const std::string& text) {
    switch (level) {
      case mdns::LogLevel::Debug: log->debug("{}", text); break;
      case mdns::LogLevel::Info: log->info("{}", text); break;
      case mdns::LogLevel::Warn: log->warn("{}", text); break;
      case mdns::LogLevel::Error: log->error("{}", text); break;
    }
  });

  // Never freed: the task and the daemon thread may still use them while the process exits.
  auto* state = new korimbel::AppState();
  auto* ctx = new asio::io_context();
  asio::co_spawn(*ctx, korimbel::run_discovery(*state, std::make_shared<PrintingEmitter>()),
                 [](std::exception_ptr) {
                   std::printf("discovery-ended\n");
                   std::fflush(stdout);
                 });
  std::thread([ctx] { ctx->run(); }).detach();

  int sig = 0;
  sigwait(&signals, &sig);
  std::fflush(stdout);
  // Like the program, the task never unregisters: no goodbyes, the peers let the records expire.
  std::_Exit(0);
}
