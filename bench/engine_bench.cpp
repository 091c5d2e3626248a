// Engine benchmark on loopback: our upload and download beside iperf3; our 20-ping median beside a
// minimal blocking ping-pong, with our client and our server each also paired with a blocking end;
// and 1,000 concurrent connections against one server process with its peak resident memory.
// Prints figures; asserts nothing.
//
// Every client (ours, iperf3's, the blocking one) runs on one processor and every server on
// another, as the two machines of a LAN would. Left to the scheduler, a loopback round trip takes
// 19 us when it happens to put both ends on one processor and 33 us when it does not, and which it
// picks changes from one connection to the next: that swing is larger than anything the program
// adds. "free" leaves the placement to the scheduler, to compare.
//
//   engine_bench [seconds=3] [connections=1000] [rounds=5] [pinned|free]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "client.hpp"
#include "latency.hpp"
#include "logging.hpp"
#include "protocol.hpp"
#include "runtime.hpp"
#include "server.hpp"

using namespace korimbel;
using namespace std::chrono_literals;

namespace {

class RttEmitter final : public Emitter {
 public:
  void emit(std::string_view, std::string payload) override {
    std::lock_guard lock(mutex);
    samples.push_back(nlohmann::json::parse(payload)["current_mbps"].get<double>());
  }
  std::mutex mutex;
  std::vector<double> samples;
};

class NullEmitter final : public Emitter {
 public:
  void emit(std::string_view, std::string) override {}
};

template <class T>
T run_sync(asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(runtime::context(),
                 [](asio::awaitable<T> t, std::shared_ptr<std::promise<T>> p) -> asio::awaitable<void> {
                   p->set_value(co_await std::move(t));
                 }(std::move(task), promise),
                 asio::detached);
  return future.get();
}

// The processors the clients and the servers run on; -1 leaves the choice to the scheduler.
struct Placement {
  int client = -1;
  int server = -1;
};
Placement placement;

// The last two processors this process may use, the servers' last.
Placement pinned_placement() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  if (cpus.size() < 2) return {};
  return {cpus[cpus.size() - 2], cpus.back()};
}

// Pins the calling thread, and every thread and process it starts from now on, to `cpu`.
void pin_to(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

void raise_fd_limit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void wait_until_listening(std::uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    int fd = connect_loopback(port);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::fprintf(stderr, "server on port %u did not come up\n", port);
  std::exit(1);
}

// This program again, as a server in a child process of its own (`mode` "--serve" for ours,
// "--serve-blocking" for the reference), so that its memory can be read apart from the clients.
pid_t spawn_server(const char* self, const char* mode, std::uint16_t port) {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    pin_to(placement.server);
    std::string p = std::to_string(port);
    execl(self, self, mode, p.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  wait_until_listening(port);
  return pid;
}

long peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// iperf3, single stream, default 128 KiB blocks: the receiver's rate in Mbit/s.
double iperf3_mbps(int seconds, bool reverse) {
  std::uint16_t port = free_port();
  pid_t server = fork();
  if (server == 0) {
    pin_to(placement.server);
    std::string p = std::to_string(port);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl("/usr/bin/iperf3", "iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", p.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // No probe connection: a one-off iperf3 server would take it for its one client.
  std::this_thread::sleep_for(300ms);
  std::string cmd = "/usr/bin/iperf3 -J -c 127.0.0.1 -p " + std::to_string(port) + " -t " +
                    std::to_string(seconds) + (reverse ? " -R" : "");
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  int status;
  waitpid(server, &status, 0);
  auto json = nlohmann::json::parse(out, nullptr, false);
  if (json.is_discarded() || !json["end"]["sum_received"].contains("bits_per_second")) return 0.0;
  return json["end"]["sum_received"]["bits_per_second"].get<double>() / 1e6;
}

// The plainest ping-pong ends: blocking sockets, one send and one recv per line, default socket
// options. Each end also stands in for one side of our own pair, so that the client's and the
// server's shares of our round trip show apart.
void blocking_pong_rounds(int fd, int count) {
  char buf[5];
  for (int i = 0; i < count; ++i) {
    if (::recv(fd, buf, 5, MSG_WAITALL) != 5) break;
    ::send(fd, "PONG\n", 5, MSG_NOSIGNAL);
  }
}

std::vector<double> blocking_ping_rounds(int fd, int count) {
  std::vector<double> rtts;
  char buf[5];
  for (int i = 0; i < count; ++i) {
    auto start = std::chrono::steady_clock::now();
    ::send(fd, "PING\n", 5, MSG_NOSIGNAL);
    if (::recv(fd, buf, 5, MSG_WAITALL) != 5) break;
    rtts.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                       .count());
  }
  return rtts;
}

// A blocking one-connection server on a free loopback port that answers `count` pings.
class BlockingServer {
 public:
  explicit BlockingServer(int count) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, count] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      blocking_pong_rounds(fd, count);
      ::close(fd);
    });
  }
  ~BlockingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The reference server: blocking sockets, a thread per connection, in a child process of its
// own as our server is, so that both pairs cross the same process boundary (two threads of one
// process meet faster than two processes do, which is no part of what the program adds). It
// speaks as much of the protocol as the client needs: the command line, "READY", then PONGs.
[[noreturn]] void serve_blocking(std::uint16_t port) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0)
    _exit(1);
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread([fd] {
      std::string command;
      char c;
      while (command.size() < 64 && ::recv(fd, &c, 1, 0) == 1 && c != '\n') command.push_back(c);
      if (!command.empty()) {
        ::send(fd, "READY\n", 6, MSG_NOSIGNAL);
        blocking_pong_rounds(fd, 1 << 30);
      }
      ::close(fd);
    }).detach();
  }
}

// Blocking client and blocking server, both in this process: shown beside the rest only.
std::vector<double> blocking_ping_pong(int count) {
  BlockingServer server(count);
  int fd = connect_loopback(server.port());
  if (fd < 0) return {};
  auto rtts = blocking_ping_rounds(fd, count);
  ::close(fd);
  return rtts;
}

// A blocking client speaking the protocol (command line, "READY", then the pings) to our server.
std::vector<double> blocking_client_against(std::uint16_t port, int count) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::string command = "LATENCY " + std::to_string(count) + "\n";
  ::send(fd, command.data(), command.size(), MSG_NOSIGNAL);
  char ready[6];
  std::vector<double> rtts;
  if (::recv(fd, ready, 6, MSG_WAITALL) == 6) rtts = blocking_ping_rounds(fd, count);
  ::close(fd);
  return rtts;
}

// Our latency phase against `port`: the median of the round trips it reports.
double ours_against(std::uint16_t port) {
  RttEmitter rtt;
  auto stats = run_sync(measure_latency("127.0.0.1", port, rtt));
  if (!stats) std::printf("  latency phase failed: %s\n", stats.error().c_str());
  return median(rtt.samples);
}

// One client of the crowd: connect, send the command, wait for everyone, then run the exchange.
asio::awaitable<bool> crowd_client(std::uint16_t port, bool download, std::shared_ptr<std::atomic<int>> ready,
                                   int total) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  std::error_code ec;
  co_await socket.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  if (co_await write_all(socket, download ? "DOWNLOAD 1\n" : "LATENCY 5\n")) co_return false;
  LineReader reader(socket);
  std::string line;
  auto r = co_await reader.read_line(line);
  if (!r || trim_whitespace(line) != "READY") co_return false;
  ready->fetch_add(1);
  asio::steady_timer timer(executor);
  while (ready->load() < total) {
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (download) {
    std::vector<char> buf(DATA_BLOCK_SIZE);
    std::size_t bytes = 0;
    for (;;) {
      std::size_t n = co_await socket.async_read_some(asio::buffer(buf),
                                                      asio::redirect_error(asio::use_awaitable, ec));
      bytes += n;
      if (ec) break;
    }
    co_return ec == asio::error::eof && bytes > 0;
  }
  for (int i = 0; i < 5; ++i) {
    if (co_await write_all(socket, PING_LINE)) co_return false;
    line.clear();
    auto a = co_await reader.read_line(line);
    if (!a || trim_whitespace(line) != "PONG") co_return false;
  }
  co_return true;
}

int crowd(std::uint16_t port, int total, double* seconds) {
  auto ready = std::make_shared<std::atomic<int>>(0);
  auto served = std::make_shared<std::atomic<int>>(0);
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < total; ++i) {
    asio::co_spawn(runtime::context(),
                   [](std::uint16_t p, bool d, std::shared_ptr<std::atomic<int>> r, int t,
                      std::shared_ptr<std::atomic<int>> s,
                      std::shared_ptr<std::atomic<int>> f) -> asio::awaitable<void> {
                     if (co_await crowd_client(p, d, r, t)) s->fetch_add(1);
                     f->fetch_add(1);
                   }(port, i % 10 == 0, ready, total, served, finished),
                   asio::detached);
  }
  auto limit = start + 30s;
  while (finished->load() < total && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(10ms);
    // A client that failed before it counted itself ready would hold the others: count it.
    if (ready->load() + (finished->load() - served->load()) >= total) ready->store(total);
  }
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return served->load();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  raise_fd_limit();
  signal(SIGPIPE, SIG_IGN);
  if (argc == 3 && std::string(argv[1]) == "--serve-blocking")
    serve_blocking(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (argc == 3 && std::string(argv[1]) == "--serve") {
    logging::init("error", logging::ColorStyle::never);
    runtime::spawn(server_task(static_cast<std::uint16_t>(std::atoi(argv[2]))));
    for (;;) pause();
  }
  logging::init("error", logging::ColorStyle::never);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const bool free_placement = argc > 4 && std::string(argv[4]) == "free";
  // Before the runtime's workers exist, so that they and the latency phase's thread inherit it.
  if (!free_placement) placement = pinned_placement();
  pin_to(placement.client);

  const std::uint16_t port = free_port();
  const pid_t server = spawn_server(argv[0], "--serve", port);
  const std::uint16_t blocking_port = free_port();
  const pid_t blocking_server = spawn_server(argv[0], "--serve-blocking", blocking_port);

  // The machine is shared: each figure is measured in several rounds, ours and the reference
  // side by side in each, and the median of the rounds' ratios is what counts.
  NullEmitter null;
  std::vector<double> up_ratios, down_ratios, client_ratios, server_ratios, ours_ratios;
  const int pings = static_cast<int>(PING_COUNT);
  const auto ratio = [](double ours, double reference) { return reference > 0 ? ours / reference : 0.0; };
  std::vector<double> client_added_us, server_added_us, ours_added_us;
  std::printf("throughput %d s each, loopback, single stream; round trip median of %u pings, median "
              "of five runs of each pair\n",
              seconds, PING_COUNT);
  if (placement.client >= 0)
    std::printf("clients on processor %d, servers on processor %d\n", placement.client,
                placement.server);
  else
    std::printf("placement left to the scheduler\n");
  for (int round = 1; round <= rounds; ++round) {
    // Ours, iperf3, iperf3, ours: a load that drifts through the round weighs on both alike.
    const auto transfer = [&](bool download) {
      double ours = 0.0, reference = 0.0;
      for (int turn = 0; turn < 4; ++turn) {
        if (turn == 1 || turn == 2) {
          reference += iperf3_mbps(seconds, download) / 2.0;
          continue;
        }
        const auto secs = static_cast<std::uint64_t>(seconds);
        auto phase = download ? run_sync(run_download("127.0.0.1", port, secs, 0, null))
                              : run_sync(run_upload("127.0.0.1", port, secs, null));
        if (!phase)
          std::printf("  %s failed: %s\n", download ? "download" : "upload", phase.error().c_str());
        ours += (phase ? phase->mbps : 0.0) / 2.0;
      }
      return std::pair{ours, reference};
    };
    const auto [ours_up, iperf_up] = transfer(false);
    const auto [ours_down, iperf_down] = transfer(true);
    up_ratios.push_back(ratio(ours_up, iperf_up));
    down_ratios.push_back(ratio(ours_down, iperf_down));

    // The five pairs meet the same load: they run back to back, five times, each time in a
    // rotated order so that none always comes first after the transfers (a figure depends on how
    // long the processors have been idle). A pair's figure is the median of its five.
    constexpr int PAIRS = 5;
    std::vector<double> figures[PAIRS];
    for (int turn = 0; turn < PAIRS; ++turn) {
      for (int k = 0; k < PAIRS; ++k) {
        switch ((turn + k) % PAIRS) {
          case 0: figures[0].push_back(median(blocking_client_against(blocking_port, pings))); break;
          case 1: figures[1].push_back(ours_against(port)); break;
          case 2: figures[2].push_back(ours_against(blocking_port)); break;
          case 3: figures[3].push_back(median(blocking_client_against(port, pings))); break;
          case 4: figures[4].push_back(median(blocking_ping_pong(pings))); break;
        }
      }
    }
    const double bare = median(figures[0]);
    const double ours_ours = median(figures[1]);
    const double ours_blocking = median(figures[2]);
    const double blocking_ours = median(figures[3]);
    const double in_process = median(figures[4]);
    client_ratios.push_back(ratio(ours_blocking, bare));
    server_ratios.push_back(ratio(blocking_ours, bare));
    ours_ratios.push_back(ratio(ours_ours, bare));
    // What each pair adds to the blocking pair's round trip, in microseconds: a ratio alone hides
    // whether a placement made both ends slower or one end added a fixed cost.
    client_added_us.push_back((ours_blocking - bare) * 1000.0);
    server_added_us.push_back((blocking_ours - bare) * 1000.0);
    ours_added_us.push_back((ours_ours - bare) * 1000.0);
    std::printf("  round %d: upload %8.1f / iperf3 %8.1f Mbit/s = %.3f;  download %8.1f / iperf3 "
                "%8.1f Mbit/s = %.3f\n",
                round, ours_up, iperf_up, up_ratios.back(), ours_down, iperf_down,
                down_ratios.back());
    std::printf("           round trip us, blocking pair %.1f;  ours/blocking server %.1f = %.3f "
                "(%+.1f us);  blocking client/ours %.1f = %.3f (%+.1f us);  ours/ours %.1f = %.3f "
                "(%+.1f us);  (blocking pair in one process %.1f)\n",
                bare * 1000.0, ours_blocking * 1000.0, client_ratios.back(), client_added_us.back(),
                blocking_ours * 1000.0, server_ratios.back(), server_added_us.back(),
                ours_ours * 1000.0, ours_ratios.back(), ours_added_us.back(), in_process * 1000.0);
  }
  std::printf("median ratios: upload %.3f (target >= 0.98), download %.3f (target >= 0.98)\n",
              median(up_ratios), median(down_ratios));
  std::printf("median round-trip ratios to the blocking pair: ours/blocking server %.3f (our "
              "client), blocking client/ours %.3f (our server), ours/ours %.3f (target <= 1.2)\n",
              median(client_ratios), median(server_ratios), median(ours_ratios));
  std::printf("median microseconds added to the blocking pair's round trip: ours/blocking server "
              "%+.1f, blocking client/ours %+.1f, ours/ours %+.1f (%s)\n",
              median(client_added_us), median(server_added_us), median(ours_added_us),
              placement.client >= 0 ? "pinned" : "free");

  const long before_kib = peak_rss_kib(server);
  double crowd_secs = 0;
  const int served = crowd(port, connections, &crowd_secs);
  const long peak_kib = peak_rss_kib(server);
  std::printf("concurrency: %d connections at once (90%% latency rounds, 10%% 1 s downloads)\n",
              connections);
  std::printf("  served %d of %d in %.2f s; server peak RSS %.1f MiB (%.1f MiB before)\n", served,
              connections, crowd_secs, static_cast<double>(peak_kib) / 1024.0,
              static_cast<double>(before_kib) / 1024.0);

  kill(blocking_server, SIGKILL);
  waitpid(blocking_server, nullptr, 0);
  kill(server, SIGKILL);
  int status;
  waitpid(server, &status, 0);
  return 0;
}
