// The command handlers and the router. Immediate commands run on the caller's (main) thread; the
// deferred ones run as detached tasks of the async runtime and answer when they are done.
#include "commands.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client.hpp"
#include "config.hpp"
#include "latency.hpp"
#include "logging.hpp"
#include "runtime.hpp"
#include "storage.hpp"

namespace korimbel {

namespace {

// Logger name under which every log line of these commands is written.
constexpr const char* TARGET = "korimbel_lib::commands";

// The rejection text when the invocation has no app handle or the app has no state; `command` is
// the invocation's name as the page sent it.
std::string missing_state_text(std::string_view command) {
  return fmt::format("state not managed for field `state` on command `{}`", command);
}

// --- argument reading, in the bridge's own words ---------------------------------------------------

std::string missing_key_text(std::string_view command, std::string_view key) {
  // Also given for arguments that are not a JSON object at all, since Args then treats every key
  // as absent.
  return fmt::format("command {} missing required key {}", command, key);
}

// `got.dump()` shows the value as JSON, so a port sent as the text "80" reads as got "80" with its
// quotes, telling it apart from the number.
std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view what,
                             const nlohmann::json& got) {
  return fmt::format("invalid args `{}` for command `{}`: expected {}, got {}", key, command, what,
                     got.dump());
}

// Reads one command's arguments by key. `object` is held by reference, so the parsed JSON must
// outlive the Args; a non-object, such as the discarded value a failed parse gives, makes every
// lookup report the key as missing.
struct Args {
  const nlohmann::json& object;
  std::string_view command;

  // Missing is checked before type, so an absent key never gets the "expected a string" text.
  Expected<std::string> text(std::string_view key) const {
    auto it = object.is_object() ? object.find(key) : object.end();
    if (!object.is_object() || it == object.end()) return unexpected(missing_key_text(command, key));
    if (!it->is_string()) return unexpected(invalid_arg_text(command, key, "a string", *it));
    return it->get<std::string>();
  }

  // A whole, non-negative JSON number within `max`. Fractions, negatives and texts are refused.
  Expected<std::uint64_t> unsigned_number(std::string_view key, std::uint64_t max,
                                          std::string_view what) const {
    auto it = object.is_object() ? object.find(key) : object.end();
    if (!object.is_object() || it == object.end()) return unexpected(missing_key_text(command, key));
    // nlohmann stores negative integers as signed and any number written with a fraction or
    // exponent as a float, so -1 and 80.0 both fail is_number_unsigned; 65536 passes it but
    // exceeds a 16-bit max.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > max)
      return unexpected(invalid_arg_text(command, key, what, *it));
    return it->get<std::uint64_t>();
  }
};

// The path out of the state: copied under its lock, which is held for nothing else.
Expected<std::string> copy_db_path(AppState& state) {
  // Only the path is copied, so the lock is released before any storage call that may block.
  auto guard = state.db_path.lock();
  if (guard.poisoned()) return unexpected(std::string(POISONED_LOCK_TEXT));
  return std::string(*guard);
}

// Gives exactly one reply: the JSON text on success, the error text otherwise.
void answer(const Responder& responder, const Expected<std::string>& json) {
  if (json)
    responder.resolve(*json);
  else
    responder.reject(json.error());
}

// A full disk or a read-only data folder is the user's to mend: the page shows the text, and the
// log keeps it with the command it broke.
void log_storage_failure(std::string_view command, const std::string& text) {
  logging::get(TARGET)->error("Storage failure in {}: {}", command, text);
}

// The shared shape of the three history commands: find the state, copy the path, call the store.
// The store call blocks, so it runs on a blocking thread while the task waits for it.
template <class F>
asio::awaitable<void> run_history_command(Invocation inv, F store_call) {
  // The state is looked up and the path copied on the task's own thread; only the store call moves
  // to the blocking thread.
  AppState* state = inv.app ? inv.app->state() : nullptr;
  if (!state) co_return inv.responder.reject(missing_state_text(inv.name));
  auto path = copy_db_path(*state);
  if (!path) co_return inv.responder.reject(path.error());
  // The lambda captures by reference; `path` and `store_call` live in this coroutine's frame,
  // which stays suspended until the blocking call returns.
  auto result = co_await runtime::blocking([&] { return store_call(*path); });
  // A storage failure is both logged and sent back as the rejection text.
  if (!result) log_storage_failure(inv.name, result.error());
  answer(inv.responder, result);
}

}  // namespace

// --- run_test -----------------------------------------------------------------------------------

std::string new_uuid_v4() {
  // getrandom may fill fewer bytes than asked, so it loops until all 16 are set; EINTR retries,
  // and any other error throws instead of returning a weaker id.
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  // The top nibble of byte 6 becomes 4, and the top two bits of byte 8 become binary 10; the
  // remaining 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // the standard variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0F]);
  }
  return out;
}

std::string rfc3339_utc(std::int64_t seconds, std::uint32_t nanoseconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The shortest of 3, 6 or 9 digits that loses nothing: 120000000 ns gives ".120", 1000 ns gives
  // ".000001", 1500 ns gives ".000001500".
  if (nanoseconds != 0) {
    if (nanoseconds % 1'000'000 == 0)
      out += fmt::format(".{:03}", nanoseconds / 1'000'000);
    else if (nanoseconds % 1'000 == 0)
      out += fmt::format(".{:06}", nanoseconds / 1'000);
    else
      out += fmt::format(".{:09}", nanoseconds);
  }
  // The offset is written as "+00:00", not "Z".
  out += "+00:00";
  return out;
}

std::string rfc3339_utc_now() {
  timespec ts{};
  // Wall-clock time; tv_nsec stays below one billion, so it fits in 32 bits unsigned.
  clock_gettime(CLOCK_REALTIME, &ts);
  return rfc3339_utc(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec));
}

asio::awaitable<Expected<TestResult>> run_test(std::shared_ptr<AppHandle> app,
                                               std::string target_ip, std::uint16_t target_port,
                                               std::string remote_name,
                                               std::uint64_t duration_secs) {
  // Every argument is checked before the first phase.
  if (auto refused = upload_length_refusal(duration_secs))
    co_return unexpected(std::move(*refused));
  // The test runs latency, upload and download in that order; the first failure ends it with that
  // phase's text, and nothing is stored.
  auto log = logging::get(TARGET);
  log->info("Starting test \u2192 {}:{} for {}s per direction", target_ip, target_port,
            duration_secs);

  // A test-phase event goes out before each phase, so the page knows which one the progress points
  // that follow belong to.
  app->emit("test-phase", json_string("latency"));
  auto latency = co_await measure_latency(target_ip, target_port, *app);
  if (!latency) co_return unexpected(std::move(latency).error());

  app->emit("test-phase", json_string("upload"));
  auto upload = co_await run_upload(target_ip, target_port, duration_secs, *app);
  if (!upload) co_return unexpected(std::move(upload).error());
  log->info("Upload complete: {} Mbps", logging::two_decimals(upload->mbps));

  app->emit("test-phase", json_string("download"));
  // The upload's phase_ms is the offset, so the download's progress points carry on the upload's
  // timeline instead of restarting at 0.
  auto download =
      co_await run_download(target_ip, target_port, duration_secs, upload->phase_ms, *app);
  if (!download) co_return unexpected(std::move(download).error());
  log->info("Download complete: {} Mbps", logging::two_decimals(download->mbps));

  TestResult result;
  // The id and timestamp are made after both phases, so the timestamp marks the test's end.
  result.id = new_uuid_v4();
  result.timestamp = rfc3339_utc_now();
  result.remote_name = std::move(remote_name);
  result.remote_ip = std::move(target_ip);
  result.upload_mbps = upload->mbps;
  result.download_mbps = download->mbps;
  result.duration_secs = duration_secs;
  result.latency_min_ms = latency->min_ms;
  result.latency_avg_ms = latency->avg_ms;
  result.latency_max_ms = latency->max_ms;
  result.latency_jitter_ms = latency->jitter_ms;

  AppState* state = app->state();
  // The state is looked up only now, for the save; a test whose state is gone fails after all its
  // phases have run.
  if (!state) co_return unexpected(missing_state_text("run_test"));
  auto path = copy_db_path(*state);
  if (!path) co_return unexpected(std::move(path).error());
  // The save blocks, so it runs on a blocking thread; `path` and `result` stay in this frame while
  // it waits.
  auto saved = co_await runtime::blocking([&] { return save_result(*path, result); });
  if (!saved) {
    log_storage_failure("run_test", saved.error().message());
    co_return unexpected(saved.error().message());
  }
  co_return result;
}

asio::awaitable<void> run_test_invoke(Invocation inv) {
  constexpr std::string_view command = "run_test";
  // App and state are checked before the arguments are parsed, so their absence is reported ahead
  // of any argument error.
  if (!inv.app) {
    inv.responder.reject(fmt::format("command {} missing required key app", command));
    co_return;
  }
  if (!inv.app->state()) {
    inv.responder.reject(missing_state_text(command));
    co_return;
  }
  // Parsing without exceptions: text that is not JSON becomes a discarded value, and the first
  // read then rejects with "missing required key targetIp".
  auto object = nlohmann::json::parse(inv.args_json, nullptr, false);
  Args args{object, command};
  auto ip = args.text("targetIp");
  if (!ip) co_return inv.responder.reject(ip.error());
  // The maximum is 65535, so the narrowing cast in the run_test call keeps every value.
  auto port = args.unsigned_number("targetPort", std::numeric_limits<std::uint16_t>::max(),
                                   "an unsigned 16-bit integer");
  if (!port) co_return inv.responder.reject(port.error());
  auto name = args.text("remoteName");
  if (!name) co_return inv.responder.reject(name.error());
  // Any 64-bit length is accepted here; run_test itself refuses one the clock cannot carry as a
  // deadline.
  auto duration = args.unsigned_number("durationSecs", std::numeric_limits<std::uint64_t>::max(),
                                       "an unsigned 64-bit integer");
  if (!duration) co_return inv.responder.reject(duration.error());

  auto result = co_await run_test(inv.app, std::move(*ip), static_cast<std::uint16_t>(*port),
                                  std::move(*name), *duration);
  if (result)
    inv.responder.resolve(to_json(*result));
  else
    inv.responder.reject(result.error());
}

// --- history commands ---------------------------------------------------------------------------

asio::awaitable<void> get_history_invoke(Invocation inv) {
  co_await run_history_command(std::move(inv), [](const std::string& path) -> Expected<std::string> {
    auto rows = load_history(path);
    if (!rows) return unexpected(rows.error().message());
    std::string out;
    // The rows are serialized straight into `out`, which becomes the resolve value.
    test_results_to_json(out, *rows);
    return out;
  });
}

asio::awaitable<void> export_csv_invoke(Invocation inv) {
  co_await run_history_command(std::move(inv), [](const std::string& path) -> Expected<std::string> {
    auto csv = history_to_csv(path);
    if (!csv) return unexpected(csv.error().message());
    // The CSV text is wrapped as a JSON string, so the reply stays JSON like the others.
    return json_string(*csv);
  });
}

asio::awaitable<void> clear_history_invoke(Invocation inv) {
  co_await run_history_command(std::move(inv), [](const std::string& path) -> Expected<std::string> {
    if (auto done = delete_history(path); !done) return unexpected(done.error().message());
    // The JSON literal null is the success value.
    return std::string("null");
  });
}

// --- peers and the local address ------------------------------------------------------------------

Expected<std::vector<Peer>> get_peers(AppState& state) {
  auto guard = state.peers.lock();
  if (guard.poisoned()) return unexpected(std::string(POISONED_LOCK_TEXT));
  // A copy is returned, so the caller's serialization runs without the lock.
  return std::vector<Peer>(*guard);
}

std::string get_local_ip() {
  // Connecting a UDP socket sends nothing: it only makes the system pick the route, and with it
  // the local address, towards a public address.
  constexpr const char* fallback = "127.0.0.1";
  // Any failure from socket to inet_ntop leaves the fallback, and the descriptor is closed on
  // every path after it opens.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fallback;
  std::string result = fallback;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  // A public DNS address on port 80, used only to make the system choose a route.
  inet_pton(AF_INET, "8.8.8.8", &target.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  char text[INET_ADDRSTRLEN] = {};
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr)
    result = text;
  ::close(fd);
  return result;
}

// --- the router -----------------------------------------------------------------------------------

bool command_router(Invocation inv) {
  const std::string& name = inv.name;
  // Immediate commands answer on the caller's thread and return true even when they reject, since
  // the name was recognised.
  if (name == "get_server_port") {
    std::string out;
    write_json_u64(out, SERVER_PORT);
    inv.responder.resolve(out);
    return true;
  }
  if (name == "get_local_ip") {
    inv.responder.resolve(json_string(get_local_ip()));
    return true;
  }
  if (name == "get_peers") {
    AppState* state = inv.app ? inv.app->state() : nullptr;
    if (!state) {
      inv.responder.reject(missing_state_text(name));
      return true;
    }
    auto peers = get_peers(*state);
    if (!peers) {
      inv.responder.reject(peers.error());
      return true;
    }
    std::string out;
    peers_to_json(out, *peers);
    inv.responder.resolve(out);
    return true;
  }
  using Task = asio::awaitable<void> (*)(Invocation);
  // Deferred commands: each name maps to its task function, and any unknown name yields null.
  Task task = name == "run_test"        ? &run_test_invoke
              : name == "get_history"   ? &get_history_invoke
              : name == "export_csv"    ? &export_csv_invoke
              : name == "clear_history" ? &clear_history_invoke
                                        : nullptr;
  // An unknown name returns false without touching the responder.
  if (!task) return false;
  // The invocation moves into a detached task, which answers it once it is done.
  runtime::spawn(task(std::move(inv)));
  return true;
}

// The by-value parameter of command_router makes the copy that gets routed.
bool command_router_call_once(const Invocation& invocation) { return command_router(invocation); }

}  // namespace korimbel
