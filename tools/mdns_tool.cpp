// korimbel-mdns-tool: publishes and/or browses DNS-SD services with the multicast DNS engine, one
// line per event on standard output, for interoperability tests and manual checks.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "mdns/clock.hpp"
#include "mdns/mdns.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: korimbel-mdns-tool publish --type TYPE --instance NAME --host HOST --port N"
               " [--txt k=v ...] [--browse TYPE]\n"
               "       korimbel-mdns-tool browse --type TYPE [--seconds S]\n");
  return 2;
}

// A test lifetime longer than the usual one would shorten nothing.
constexpr std::uint32_t MAX_TEST_TTL = mdns::timing::TTL_OTHER_RECORDS;

std::optional<std::uint32_t> parse_ttl(const std::string& text) {
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  auto v = static_cast<std::uint32_t>(std::stoul(text));
  if (v < mdns::timing::TTL_MIN || v > MAX_TEST_TTL) return std::nullopt;
  return v;
}

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string describe(const mdns::BrowseEvent& ev) {
  struct {
    std::string operator()(const mdns::SearchStarted& e) { return "started " + e.type; }
    std::string operator()(const mdns::ServiceFound& e) { return "found " + e.fullname; }
    std::string operator()(const mdns::ServiceResolved& e) { return resolved(e.service); }
    // The tool keeps no list to compare with: the services stand as resolved lines again.
    std::string operator()(const mdns::ServicesSnapshot& e) {
      std::string out = "snapshot " + e.type + " " + std::to_string(e.services.size());
      for (const auto& s : e.services) out += "\n" + resolved(s);
      return out;
    }
    static std::string resolved(const mdns::ResolvedService& s) {
      std::vector<std::string> addrs;
      for (const auto& a : s.addresses) addrs.push_back(a.to_string());
      std::sort(addrs.begin(), addrs.end());
      std::string joined;
      for (const auto& a : addrs) joined += (joined.empty() ? "" : ",") + a;
      return "resolved " + s.fullname + " " + s.host + " " + joined + " " +
             std::to_string(s.port);
    }
    std::string operator()(const mdns::ServiceRemoved& e) { return "removed " + e.fullname; }
    std::string operator()(const mdns::SearchStopped& e) { return "stopped " + e.type; }
  } visitor;
  return std::visit(visitor, ev);
}

asio::awaitable<void> print_events(std::shared_ptr<mdns::BrowseChannel> channel,
                                   std::atomic<bool>& closed) {
  try {
    for (;;) print_line(describe(co_await channel->async_receive(asio::use_awaitable)));
  } catch (const std::exception&) {
    // the channel was closed
  }
  closed = true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string mode = argv[1];
  std::string type, instance, host, browse_type;
  int port = -1;
  double seconds = 0;
  std::optional<std::uint32_t> host_ttl;
  std::vector<std::pair<std::string, std::string>> txt;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--type") type = value;
    else if (arg == "--instance") instance = value;
    else if (arg == "--host") host = value;
    else if (arg == "--port") port = std::atoi(value.c_str());
    else if (arg == "--seconds") seconds = std::atof(value.c_str());
    else if (arg == "--browse") browse_type = value;
    else if (arg == "--host-ttl") {
      // Test-only and left out of the usage text: short record lifetimes make expiry observable.
      host_ttl = parse_ttl(value);
      if (!host_ttl) {
        std::fprintf(stderr, "invalid --host-ttl '%s': expected whole seconds from %u to %u\n",
                     value.c_str(), mdns::timing::TTL_MIN, MAX_TEST_TTL);
        return 2;
      }
    }
    else if (arg == "--txt") {
      auto eq = value.find('=');
      txt.emplace_back(value.substr(0, eq), eq == std::string::npos ? "" : value.substr(eq + 1));
    } else {
      return usage();
    }
  }
  if (mode == "browse") {
    browse_type = type;
  } else if (mode != "publish" || port < 0 || port > 65535) {
    return usage();
  }
  if (host_ttl && mode != "publish") return usage();
  if (browse_type.empty() && mode == "browse") return usage();

  // Signals are taken by sigtimedwait on the main thread only.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  mdns::set_log_handler([](mdns::LogLevel level, const std::string& text) {
    if (level != mdns::LogLevel::Debug || std::getenv("KORIMBEL_MDNS_DEBUG")) {
      std::fprintf(stderr, "%s\n", text.c_str());
    }
  });
  auto daemon = mdns::Daemon::create();
  if (!daemon) {
    std::fprintf(stderr, "cannot start the mDNS daemon: %s\n", daemon.error().text.c_str());
    return 1;
  }
  if (mode == "publish") {
    auto info = mdns::make_service_info(type, instance, host, {}, static_cast<std::uint16_t>(port), txt);
    if (!info) {
      std::fprintf(stderr, "invalid service: %s\n", info.error().text.c_str());
      return 1;
    }
    info->enable_addr_auto();
    info->ttl_override = host_ttl;
    if (auto r = (*daemon)->register_service(*info); !r) {
      std::fprintf(stderr, "cannot register: %s\n", r.error().text.c_str());
      return 1;
    }
    print_line("registered " + instance);
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::atomic<bool> closed{false};
  bool browsing = !browse_type.empty();
  if (browsing) {
    auto channel = (*daemon)->browse(browse_type, io.get_executor());
    if (!channel) {
      std::fprintf(stderr, "cannot browse: %s\n", channel.error().text.c_str());
      return 1;
    }
    asio::co_spawn(io, print_events(*channel, closed), asio::detached);
  }
  std::thread receiver([&io] { io.run(); });

  timespec wait{};
  if (seconds > 0) {
    wait.tv_sec = static_cast<time_t>(seconds);
    wait.tv_nsec = static_cast<long>((seconds - static_cast<double>(wait.tv_sec)) * 1e9);
  } else {
    wait.tv_sec = 365L * 24 * 3600;
  }
  while (sigtimedwait(&signals, nullptr, &wait) < 0 && errno == EINTR) {
  }

  (*daemon)->shutdown();
  // The channel closes at shutdown; the printer then ends. Bounded in case it never does.
  for (int i = 0; i < 200 && browsing && !closed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  work.reset();
  io.stop();
  receiver.join();
  return 0;
}
