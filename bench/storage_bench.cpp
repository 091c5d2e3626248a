// History store benchmark: a table of many rows listed with load_history and turned into CSV text,
// beside the sqlite3 shell exporting the same table as CSV. Each measurement runs in its own child
// process so that its peak memory (wait4's ru_maxrss) is its own.
//
//   storage_bench [rows] [runs] [sqlite3 shell]     defaults: 100000 5 /usr/bin/sqlite3
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "storage.hpp"

// posix_spawn is handed this process's environment, so the shell runs with the same variables as
// the benchmark.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The shell's listing names the eleven columns in the order populate binds its eleven values,
// newest timestamp first.
const char* LISTING_FOR_SHELL =
    "SELECT id, timestamp, remote_name, remote_ip, upload_mbps, download_mbps, duration_secs, "
    "latency_min_ms, latency_avg_ms, latency_max_ms, latency_jitter_ms FROM test_results "
    "ORDER BY timestamp DESC";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Rows like the program writes them, in random time order so that the listing really sorts.
bool populate(const std::string& path, int rows) {
  // korimbel::init_db runs on the path before the raw connection opens it; a false return stops
  // the fill.
  if (!korimbel::init_db(path)) return false;
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  // One transaction around every insert, committed at the end; without it SQLite would commit each
  // row on its own, which makes filling 100000 rows far slower.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO test_results VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)", -1,
                     &st, nullptr);
  // A fixed seed, so every run of the benchmark fills the same rows.
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> rate(50.0, 990.0), lat(0.05, 5.0);
  const int durations[] = {5, 10, 30, 60};
  for (int i = 0; i < rows; ++i) {
    char id[40], ts[40], name[32], ip[16];
    std::uint64_t a = rng(), b = rng();
    // The id is laid out like a version-4 UUID: 8-4-4-4-12 hex digits, the third group starting
    // with 4 and the fourth with 8 to b (0x8000 with the next 14 bits taken from b).
    std::snprintf(id, sizeof id, "%08x-%04x-4%03x-%04x-%012llx", unsigned(a >> 32), unsigned(a >> 16) & 0xffff,
                  unsigned(a) & 0xfff, unsigned(0x8000 | (b >> 48 & 0x3fff)),
                  static_cast<unsigned long long>(b & 0xffffffffffffULL));
    // t is a second within three 365-day years, spelled out with 28-day months so that every date
    // is valid: t = 40 days gives year 20 + 22, month 1 + 40 / 28 % 12 = 2, day 1 + 40 % 28 = 13,
    // so 2022-02-13.
    unsigned long long t = rng() % (86400ULL * 365 * 3);
    std::snprintf(ts, sizeof ts, "20%02llu-%02llu-%02lluT%02llu:%02llu:%02llu.%06lluZ", 22 + t / (86400 * 365),
                  1 + t / (86400 * 28) % 12, 1 + t / 86400 % 28, t / 3600 % 24, t / 60 % 60, t % 60,
                  static_cast<unsigned long long>(rng() % 1000000));
    // 200 distinct names and 250 addresses, .2 to .251, repeat across the rows.
    std::snprintf(name, sizeof name, "workstation-%03d", i % 200);
    std::snprintf(ip, sizeof ip, "192.168.1.%d", i % 250 + 2);
    sqlite3_bind_text(st, 1, id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, ts, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, ip, -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(st, 5, rate(rng));
    sqlite3_bind_double(st, 6, rate(rng));
    sqlite3_bind_int64(st, 7, durations[i % 4]);
    // Two draws give consistent latency figures: min and max of the pair, their mean as the
    // average, and their gap as the jitter.
    double l1 = lat(rng), l2 = lat(rng);
    sqlite3_bind_double(st, 8, std::min(l1, l2));
    sqlite3_bind_double(st, 9, (l1 + l2) / 2);
    sqlite3_bind_double(st, 10, std::max(l1, l2));
    sqlite3_bind_double(st, 11, std::abs(l1 - l2));
    if (sqlite3_step(st) != SQLITE_DONE) return false;
    // Reset lets the one prepared statement run again; the next row's binds replace every value.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

struct Run {
  double wall_ms = 0;   // fork or spawn to reaping, seen by the parent
  // Both times are in milliseconds; inner_ms is -1 when the child's work failed or nothing arrived
  // on the pipe.
  double inner_ms = 0;  // the operation alone, measured inside the child (0 for the shell)
  // From wait4's ru_maxrss, which Linux reports in KiB.
  long peak_kib = 0;
  bool ok = false;
};

// Runs `work` in a forked child; the child reports its inner time through a pipe.
Run in_child(const std::function<double()>& work) {
  Run run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    double ms = work();
    ssize_t n = write(fds[1], &ms, sizeof ms);
    // A negative time from work means failure: the child exits 1, and ok is false.
    _exit(n == sizeof ms && ms >= 0 ? 0 : 1);
  }
  close(fds[1]);
  double ms = -1;
  // The read comes before the reap: it returns once the child writes its eight bytes, or with 0
  // when the child exits without writing.
  ssize_t n = read(fds[0], &ms, sizeof ms);
  close(fds[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  run.wall_ms = ms_since(start);
  run.inner_ms = ms;
  run.peak_kib = ru.ru_maxrss;
  run.ok = n == sizeof ms && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// posix_spawn shares no address space copy with the parent, so ru_maxrss is the shell's own.
Run shell_export(const std::string& shell, const std::string& path) {
  Run run;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard output goes to /dev/null, so the shell formats the whole CSV but nothing is kept.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {shell, "-csv", "-header", path, LISTING_FOR_SHELL};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, shell.c_str(), &fa, nullptr, argv.data(), environ) != 0) return run;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  run.wall_ms = ms_since(start);
  run.peak_kib = ru.ru_maxrss;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

struct Summary {
  double wall_ms, inner_ms;
  long peak_kib;
};

Summary median_of(std::vector<Run> runs) {
  // Each field's median is taken on its own, so the three figures may come from different runs;
  // with an even count the upper middle is taken, for example v[2] of four.
  auto mid = [&](auto key) {
    std::vector<double> v;
    for (auto& r : runs) v.push_back(key(r));
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {mid([](const Run& r) { return r.wall_ms; }), mid([](const Run& r) { return r.inner_ms; }),
          static_cast<long>(mid([](const Run& r) { return double(r.peak_kib); }))};
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string shell = argc > 3 ? argv[3] : "/usr/bin/sqlite3";

  // mkdtemp replaces the trailing XXXXXX in the string itself, so the directory name ends up in
  // dir.
  std::string dir = (fs::temp_directory_path() / "korimbel-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;
  const std::string path = dir + "/korimbel.db";
  auto t0 = Clock::now();
  if (!populate(path, rows)) {
    std::fprintf(stderr, "storage_bench: could not fill %s\n", path.c_str());
    return 1;
  }
  std::printf("storage_bench: %d rows, database %.1f MiB, filled in %.0f ms; median of %d runs each\n",
              rows, fs::file_size(path) / 1048576.0, ms_since(t0), runs);

  std::vector<Run> idle, load, csv, sh;
  std::size_t csv_bytes = 0;
  // Each round runs one of each contender, in the same order, before the next round starts.
  for (int i = 0; i < runs; ++i) {
    // Interleaved, so that cache state and machine load hit every contender alike.
    idle.push_back(in_child([] { return 0.0; }));
    load.push_back(in_child([&] {
      auto s = Clock::now();
      auto rows_read = korimbel::load_history(path);
      return rows_read && rows_read->size() == static_cast<std::size_t>(rows) ? ms_since(s) : -1.0;
    }));
    csv.push_back(in_child([&] {
      auto s = Clock::now();
      auto text = korimbel::history_to_csv(path);
      return text ? ms_since(s) : -1.0;
    }));
    sh.push_back(shell_export(shell, path));
    // Only the run just added to each set is checked; any failure ends the benchmark with status
    // 1.
    for (const auto* set : {&idle, &load, &csv, &sh})
      if (!set->back().ok) {
        std::fprintf(stderr, "storage_bench: a run failed\n");
        return 1;
      }
  }
  // The size is measured here, in the parent, because the text built in each child goes away with
  // that child.
  if (auto text = korimbel::history_to_csv(path)) csv_bytes = text->size();

  auto i = median_of(idle), l = median_of(load), c = median_of(csv), s = median_of(sh);
  auto mib = [](long kib) { return kib / 1024.0; };
  std::printf("%-34s %10s %10s %12s\n", "", "wall ms", "inner ms", "peak RSS MiB");
  std::printf("%-34s %10.1f %10s %12.1f\n", "forked child doing nothing", i.wall_ms, "-", mib(i.peak_kib));
  std::printf("%-34s %10.1f %10.1f %12.1f\n", "load_history", l.wall_ms, l.inner_ms, mib(l.peak_kib));
  std::printf("%-34s %10.1f %10.1f %12.1f\n", "history_to_csv (listing + text)", c.wall_ms, c.inner_ms,
              mib(c.peak_kib));
  std::printf("%-34s %10.1f %10s %12.1f\n", "sqlite3 -csv export to /dev/null", s.wall_ms, "-", mib(s.peak_kib));
  std::printf("CSV text: %.1f MiB\n", csv_bytes / 1048576.0);
  // Ratios above 1 mean our code took longer, or held more memory, than the shell doing the same
  // export.
  std::printf("ratio time   load_history / shell    %.2f\n", l.wall_ms / s.wall_ms);
  std::printf("ratio time   history_to_csv / shell  %.2f  (target <= 1.5)\n", c.wall_ms / s.wall_ms);
  std::printf("ratio memory load_history / shell    %.2f\n", double(l.peak_kib) / double(s.peak_kib));
  std::printf("ratio memory history_to_csv / shell  %.2f\n", double(c.peak_kib) / double(s.peak_kib));

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
