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
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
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
#include "loopback_support.hpp"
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

// Processor time of one end of a transfer, user and system mode, in seconds.
struct Cpu {
  double user = 0.0;
  double sys = 0.0;
  double total() const { return user + sys; }
};
Cpu operator-(Cpu a, Cpu b) { return {a.user - b.user, a.sys - b.sys}; }
Cpu operator+(Cpu a, Cpu b) { return {a.user + b.user, a.sys + b.sys}; }

double seconds_of(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }
Cpu cpu_of(const rusage& ru) { return {seconds_of(ru.ru_utime), seconds_of(ru.ru_stime)}; }

// This process's time: during a transfer of ours nothing runs here but our client.
Cpu self_cpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return cpu_of(ru);
}

// A running child's time. /proc/PID/stat counts in clock ticks (10 ms), too coarse for a few
// seconds of work, so the total is the sum of the threads' run time in nanoseconds from
// /proc/PID/task/*/schedstat, split into user and system time as the ticks are.
Cpu process_cpu(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  double ns = 0.0;
  for (const auto& task : std::filesystem::directory_iterator(dir + "/task")) {
    std::ifstream schedstat(task.path() / "schedstat");
    double run_ns = 0.0;
    if (schedstat >> run_ns) ns += run_ns;
  }
  std::ifstream stat(dir + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields 14 and 15 (utime, stime) count from the end of the command name in parentheses.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double utime = 0.0, stime = 0.0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  const double total = ns / 1e9;
  const double user_share = utime + stime > 0 ? utime / (utime + stime) : 0.0;
  return {total * user_share, total * (1.0 - user_share)};
}

// One transfer: the rate the receiver saw, the bytes moved and each end's processor time.
struct Transfer {
  double mbps = 0.0;
  double bytes = 0.0;
  Cpu client;
  Cpu server;
};

// iperf3, single stream, default 128 KiB blocks; both ends are children of this process, so
// their whole processor time comes back with their exit status.
Transfer iperf3_transfer(int seconds, bool reverse) {
  // Everything the children need is made before they are forked: the runtime's threads may hold
  // the allocator's lock at the fork.
  const std::string p = std::to_string(korimbel::testing::kernel_chosen_port());
  const std::string secs = std::to_string(seconds);
  const char* const client_argv[] = {"iperf3", "-J", "-c", "127.0.0.1", "-p", p.c_str(), "-t",
                                     secs.c_str(), reverse ? "-R" : nullptr, nullptr};
  pid_t server = fork();
  if (server == 0) {
    pin_to(placement.server);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl("/usr/bin/iperf3", "iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", p.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // No probe connection: a one-off iperf3 server would take it for its one client.
  std::this_thread::sleep_for(300ms);
  int out_pipe[2];
  if (pipe(out_pipe) != 0) return {};
  pid_t client = fork();
  if (client == 0) {
    dup2(out_pipe[1], 1);
    close(out_pipe[0]);
    close(out_pipe[1]);
    execv("/usr/bin/iperf3", const_cast<char* const*>(client_argv));
    _exit(127);
  }
  close(out_pipe[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(out_pipe[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(out_pipe[0]);
  Transfer t;
  int status;
  rusage ru{};
  wait4(client, &status, 0, &ru);
  t.client = cpu_of(ru);
  wait4(server, &status, 0, &ru);
  t.server = cpu_of(ru);
  auto json = nlohmann::json::parse(out, nullptr, false);
  if (json.is_discarded() || !json["end"]["sum_received"].contains("bits_per_second")) return {};
  t.mbps = json["end"]["sum_received"]["bits_per_second"].get<double>() / 1e6;
  t.bytes = json["end"]["sum_received"]["bytes"].get<double>();
  return t;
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
  // A one-connection server on a free loopback port that answers `count` pings.
  korimbel::testing::ScriptedServer server([count](int fd) { blocking_pong_rounds(fd, count); },
                                           std::chrono::seconds(5));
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

  const std::uint16_t port = korimbel::testing::kernel_chosen_port();
  const pid_t server = spawn_server(argv[0], "--serve", port);
  const std::uint16_t blocking_port = korimbel::testing::kernel_chosen_port();
  const pid_t blocking_server = spawn_server(argv[0], "--serve-blocking", blocking_port);

  // The machine is shared: each figure is measured in several rounds, ours and the reference
  // side by side in each, and the median of the rounds' ratios is what counts.
  NullEmitter null;
  std::vector<double> up_ratios, down_ratios, client_ratios, server_ratios, ours_ratios;
  // Ours over iperf3 in CPU seconds per GB: upload sender, upload receiver, download sender,
  // download receiver.
  std::vector<double> cpu_ratios[4];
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
      Transfer ours, reference;
      for (int turn = 0; turn < 4; ++turn) {
        if (turn == 1 || turn == 2) {
          const Transfer t = iperf3_transfer(seconds, download);
          reference.mbps += t.mbps / 2.0;
          reference.bytes += t.bytes;
          reference.client = reference.client + t.client;
          reference.server = reference.server + t.server;
          continue;
        }
        const auto secs = static_cast<std::uint64_t>(seconds);
        const Cpu client_before = self_cpu();
        const Cpu server_before = process_cpu(server);
        auto phase = download ? run_sync(run_download("127.0.0.1", port, secs, 0, null))
                              : run_sync(run_upload("127.0.0.1", port, secs, null));
        ours.client = ours.client + (self_cpu() - client_before);
        ours.server = ours.server + (process_cpu(server) - server_before);
        if (!phase)
          std::printf("  %s failed: %s\n", download ? "download" : "upload", phase.error().c_str());
        ours.mbps += (phase ? phase->mbps : 0.0) / 2.0;
        ours.bytes += phase ? static_cast<double>(phase->total_bytes) : 0.0;
      }
      return std::pair{ours, reference};
    };
    const auto [up, iperf_up_run] = transfer(false);
    const auto [down, iperf_down_run] = transfer(true);
    const double ours_up = up.mbps, iperf_up = iperf_up_run.mbps;
    const double ours_down = down.mbps, iperf_down = iperf_down_run.mbps;
    up_ratios.push_back(ratio(ours_up, iperf_up));
    down_ratios.push_back(ratio(ours_down, iperf_down));
    // Processor seconds per GB (1e9 bytes) at each end, ours and iperf3's: a figure of the work
    // done per byte, which a slower or busier machine changes less than the rates.
    {
      const auto per_gb = [](Cpu cpu, double bytes) { return bytes > 0 ? cpu.total() / (bytes / 1e9) : 0.0; };
      const auto user_per_gb = [](Cpu cpu, double bytes) { return bytes > 0 ? cpu.user / (bytes / 1e9) : 0.0; };
      struct End {
        const char* name;
        const Transfer* ours;
        const Transfer* reference;
        bool client;
        std::vector<double>* ratios;
      } ends[] = {
          {"upload sender (client)", &up, &iperf_up_run, true, &cpu_ratios[0]},
          {"upload receiver (server)", &up, &iperf_up_run, false, &cpu_ratios[1]},
          {"download sender (server)", &down, &iperf_down_run, false, &cpu_ratios[2]},
          {"download receiver (client)", &down, &iperf_down_run, true, &cpu_ratios[3]},
      };
      std::printf("  round %d CPU s/GB, ours / iperf3 (user-mode part):", round);
      for (const auto& e : ends) {
        const Cpu o = e.client ? e.ours->client : e.ours->server;
        const Cpu r = e.client ? e.reference->client : e.reference->server;
        const double o_gb = per_gb(o, e.ours->bytes), r_gb = per_gb(r, e.reference->bytes);
        e.ratios->push_back(ratio(o_gb, r_gb));
        std::printf("%s %s %.3f (%.3f) / %.3f (%.3f) = %.3f", &e == ends ? "" : ";", e.name, o_gb,
                    user_per_gb(o, e.ours->bytes), r_gb, user_per_gb(r, e.reference->bytes),
                    e.ratios->back());
      }
      std::printf("\n");
    }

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
  std::printf("median CPU-per-GB ratios to iperf3: upload sender %.3f, receiver %.3f; download "
              "sender %.3f, receiver %.3f (target <= 1.0)\n",
              median(cpu_ratios[0]), median(cpu_ratios[1]), median(cpu_ratios[2]),
              median(cpu_ratios[3]));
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
