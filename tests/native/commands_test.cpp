// The command router and the commands behind it, against a real test server on loopback and
// temporary databases.
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "discovery.hpp"
#include "engine_test_support.hpp"
#include "protocol.hpp"
#include "runtime.hpp"
#include "server.hpp"
#include "storage.hpp"

namespace korimbel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The application handle as commands see it: the state and an emitter that records every event.
class FakeApp final : public AppHandle {
 public:
  AppState* state() override { return &state_; }
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload));
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  AppState state_;

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

struct Answer {
  bool ok = false;
  std::string json;
};

// Routes one invocation and waits (bounded) for its answer.
struct Call {
  std::promise<Answer> promise;
  std::future<Answer> future = promise.get_future();
  bool routed = false;

  Call(const std::shared_ptr<FakeApp>& app, std::string name, std::string args = "{}") {
    auto p = std::make_shared<std::promise<Answer>>();
    future = p->get_future();
    Invocation inv{name, std::move(args), app,
                   Responder(name, [p](bool ok, std::string json) { p->set_value({ok, json}); })};
    routed = command_router(std::move(inv));
  }
  Answer wait(std::chrono::seconds limit = 30s) {
    if (future.wait_for(limit) != std::future_status::ready) return {false, "<no answer>"};
    return future.get();
  }
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/korimbel-commands-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

std::shared_ptr<FakeApp> app_with_db(const TempDir& dir) {
  auto app = std::make_shared<FakeApp>();
  *app->state_.db_path.lock() = dir.file("korimbel.db");
  EXPECT_TRUE(init_db(dir.file("korimbel.db")));
  return app;
}

// A test server on an ephemeral loopback port. With `fail_download`, a DOWNLOAD command is answered
// with a wrong word instead of READY; with `pongs`, a LATENCY exchange answers its pings as they
// say, one each in order; every other exchange is served by the real handler.
class LoopbackServer {
 public:
  struct Pong {
    std::chrono::milliseconds delay;  // from the ping's arrival to the answer
    const char* answer;
  };
  explicit LoopbackServer(bool fail_download = false, const char* address = "127.0.0.1",
                          std::vector<Pong> pongs = {})
      : fail_download_(fail_download),
        pongs_(std::move(pongs)),
        serving_(address, [this](asio::ip::tcp::socket s) { return serve(std::move(s)); }) {}
  std::uint16_t port() const { return serving_.port(); }

 private:
  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    if (fail_download_ || !pongs_.empty()) {
      char head[9] = {};
      std::size_t n = 0;
      // Peek until the command word is in, without taking it from the stream.
      for (int i = 0; i < 200 && n < 8; ++i) {
        n = socket.receive(asio::buffer(head, 8), asio::socket_base::message_peek);
        if (n < 8) std::this_thread::sleep_for(5ms);
      }
      const auto word = std::string_view(head, n).substr(0, 8);
      if (fail_download_ && word == "DOWNLOAD") {
        co_await asio::async_write(socket, asio::buffer(std::string("NOPE\n")), asio::use_awaitable);
        co_return;
      }
      if (!pongs_.empty() && word == "LATENCY ") {
        co_await scripted_latency(std::move(socket));
        co_return;
      }
    }
    co_await handle_connection(std::move(socket));
  }
  asio::awaitable<void> scripted_latency(asio::ip::tcp::socket socket) {
    std::string buffer;
    auto line = [&]() -> asio::awaitable<void> {
      auto n = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n',
                                               asio::use_awaitable);
      buffer.erase(0, n);
    };
    co_await line();
    co_await asio::async_write(socket, asio::buffer(std::string("READY\n")), asio::use_awaitable);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (const auto& pong : pongs_) {
      co_await line();
      timer.expires_after(pong.delay);
      co_await timer.async_wait(asio::use_awaitable);
      co_await asio::async_write(socket, asio::buffer(std::string(pong.answer)), asio::use_awaitable);
    }
  }

  bool fail_download_;
  std::vector<Pong> pongs_;
  testing::ServingThread serving_;
};

std::string run_test_args(std::uint16_t port, std::uint64_t secs, const char* name = "PC-2") {
  return "{\"targetIp\":\"127.0.0.1\",\"targetPort\":" + std::to_string(port) +
         ",\"remoteName\":\"" + name + "\",\"durationSecs\":" + std::to_string(secs) + "}";
}

std::size_t stored_rows(const std::shared_ptr<FakeApp>& app) {
  auto rows = load_history(*app->state_.db_path.lock());
  EXPECT_TRUE(rows);
  return rows ? rows->size() : 0;
}

// --- the router ------------------------------------------------------------------------------------

TEST(Router, ImmediateCommandsAnswerBeforeReturning) {
  auto app = std::make_shared<FakeApp>();
  struct Case {
    const char* name;
    const char* args;
  };
  // Arguments make no difference to commands that take none.
  for (auto c : {Case{"get_server_port", "{}"}, Case{"get_server_port", "{\"x\":1}"}}) {
    Call call(app, c.name, c.args);
    ASSERT_TRUE(call.routed);
    ASSERT_EQ(call.future.wait_for(0s), std::future_status::ready);
    auto a = call.future.get();
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.json, "15201");
  }
  {
    Call call(app, "get_peers");
    ASSERT_EQ(call.future.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(call.future.get().json, "[]");
  }
  app->state_.peers.lock()->push_back(Peer{"Korimbel-B._korimbel._tcp.local.", "B.local", "10.0.0.2", 15201});
  {
    Call call(app, "get_peers", "{\"junk\":true}");
    EXPECT_EQ(call.wait().json,
              R"([{"id":"Korimbel-B._korimbel._tcp.local.","name":"B.local","ip":"10.0.0.2","port":15201}])");
  }
  {
    Call call(app, "get_local_ip");
    ASSERT_EQ(call.future.wait_for(0s), std::future_status::ready);
    auto a = call.future.get();
    EXPECT_TRUE(a.ok);
    EXPECT_TRUE(std::regex_match(a.json, std::regex(R"("\d+\.\d+\.\d+\.\d+")"))) << a.json;
  }
}

TEST(Router, DeferredCommandsAnswerFromTheirTask) {
  TempDir dir;
  auto app = app_with_db(dir);
  struct Case {
    const char* name;
    const char* answer;
  };
  for (auto c : {Case{"get_history", "[]"},
                 Case{"export_csv", nullptr},
                 Case{"clear_history", "null"}}) {
    Call call(app, c.name, "{\"ignored\":[1,2]}");
    ASSERT_TRUE(call.routed) << c.name;
    auto a = call.wait();
    EXPECT_TRUE(a.ok) << c.name << ": " << a.json;
    if (c.answer) {
      EXPECT_EQ(a.json, c.answer) << c.name;
    }
  }
  // The CSV of an empty history is the header line alone, as one JSON string.
  Call csv(app, "export_csv");
  auto a = csv.wait();
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.json.front(), '"');
  EXPECT_EQ(a.json.substr(a.json.size() - 3), "\\n\"") << a.json;
}

TEST(Router, NamesMatchExactly) {
  auto app = std::make_shared<FakeApp>();
  for (const char* name : {"get_server_port ", "Get_Server_Port", "GET_PEERS", "get_server_por",
                           "run_tes", "", "get_history\n", "__test_emit"}) {
    Call call(app, name);
    EXPECT_FALSE(call.routed) << '"' << name << '"';
    // Dropped unanswered by the router (the bridge then rejects it), so nothing ran.
    auto a = call.wait(1s);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.json.find("command "), 1u) << a.json;
  }
}

TEST(Router, RunTestArgumentsReadInOrderAndRefusedBeforeAnythingHappens) {
  auto app = std::make_shared<FakeApp>();
  struct Case {
    const char* args;
    const char* key;
  };
  const Case cases[] = {
      {R"({"targetIp":"127.0.0.1","targetPort":65536,"remoteName":"x","durationSecs":1})", "targetPort"},
      {R"({"targetIp":"127.0.0.1","targetPort":-1,"remoteName":"x","durationSecs":1})", "targetPort"},
      {R"({"targetIp":"127.0.0.1","targetPort":80.5,"remoteName":"x","durationSecs":1})", "targetPort"},
      {R"({"targetIp":"127.0.0.1","targetPort":"80","remoteName":"x","durationSecs":1})", "targetPort"},
      {R"({"targetPort":80,"remoteName":"x"})", "targetIp"},
      {R"({"targetIp":5,"targetPort":80,"remoteName":"x","durationSecs":1})", "targetIp"},
      {R"({"targetIp":"127.0.0.1","targetPort":80,"durationSecs":1})", "remoteName"},
      {R"({"targetIp":"127.0.0.1","targetPort":80,"remoteName":"x","durationSecs":-5})", "durationSecs"},
      {R"({"targetIp":"127.0.0.1","targetPort":80,"remoteName":"x","durationSecs":1.5})", "durationSecs"},
      {R"({"targetIp":"127.0.0.1","targetPort":80,"remoteName":"x","durationSecs":18446744073709551616})",
       "durationSecs"},
      {R"({"targetIp":"127.0.0.1","targetPort":80,"remoteName":"x"})", "durationSecs"},
      {"[]", "targetIp"},
  };
  for (const auto& c : cases) {
    Call call(app, "run_test", c.args);
    ASSERT_TRUE(call.routed);
    auto a = call.wait();
    EXPECT_FALSE(a.ok) << c.args;
    EXPECT_NE(a.json.find(c.key), std::string::npos) << c.args << " -> " << a.json;
    EXPECT_NE(a.json.find("run_test"), std::string::npos) << a.json;
  }
  EXPECT_TRUE(app->events().empty()) << "no event for refused arguments";
}

// A length the upload cannot form a deadline for is refused before the first ping, not after.
TEST(RunTest, LengthTooLargeForTheClockRefusedBeforeAnyPhase) {
  LoopbackServer server;
  for (std::uint64_t secs : {std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()}) {
    auto app = std::make_shared<FakeApp>();
    const auto start = std::chrono::steady_clock::now();
    Call call(app, "run_test", run_test_args(server.port(), secs));
    auto a = call.wait();
    EXPECT_EQ(a.json, "\"Upload length too large: " + std::to_string(secs) + " seconds\"");
    EXPECT_TRUE(app->events().empty()) << app->events().size() << " events, the first "
                                       << app->events().front().first;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
}

TEST(Router, PoisonedLocksFailTheirCommands) {
  TempDir dir;
  auto app = app_with_db(dir);
  auto poison = [](auto& mutex) {
    std::thread([&] {
      try {
        auto g = mutex.lock();
        throw std::runtime_error("failed inside");
      } catch (const std::exception&) {
      }
    }).join();
  };
  poison(app->state_.peers);
  {
    Call call(app, "get_peers");
    auto a = call.wait();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, "\"poisoned lock: another task failed inside\"");
  }
  poison(app->state_.db_path);
  // Point the path elsewhere: the store must not even be opened.
  *app->state_.db_path.lock() = dir.file("must-not-exist.db");
  for (const char* name : {"get_history", "export_csv", "clear_history"}) {
    Call call(app, name);
    auto a = call.wait();
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.json, "\"poisoned lock: another task failed inside\"") << name;
  }
  EXPECT_FALSE(fs::exists(dir.file("must-not-exist.db")));
}

// The page shows the store's text; the log keeps it too, at error, with the command it broke.
TEST(Router, StorageFailuresAnswerTheStoreTextAndAreLogged) {
  auto logs = testing::capture_logs("info");
  TempDir dir;
  auto app = std::make_shared<FakeApp>();
  std::ofstream(dir.file("garbage.db")) << std::string(4096, 'x');
  *app->state_.db_path.lock() = dir.file("garbage.db");
  LoopbackServer server;
  std::vector<std::string> expected;
  for (const char* name : {"get_history", "export_csv", "clear_history", "run_test"}) {
    const std::string command = name;
    Call call(app, name, command == "run_test" ? run_test_args(server.port(), 1) : "{}");
    auto a = call.wait();
    EXPECT_EQ(a.json, "\"file is not a database\"") << name;
    expected.push_back("Storage failure in " + command + ": file is not a database");
  }
  EXPECT_EQ(logs->messages(spdlog::level::err, "korimbel_lib::commands"), expected);
  logging::init("info", logging::ColorStyle::never, std::make_shared<spdlog::sinks::null_sink_mt>());
}

// --- run_test end to end -----------------------------------------------------------------------------

TEST(RunTest, PhasesInOrderResultStoredAndListed) {
  TempDir dir;
  auto app = app_with_db(dir);
  LoopbackServer server;
  Call call(app, "run_test", run_test_args(server.port(), 1, "PC \\\"2\\\""));
  auto a = call.wait();
  ASSERT_TRUE(a.ok) << a.json;

  // Three phase events, each before the first progress point of its phase.
  std::vector<std::string> phases;
  std::string current;
  for (const auto& [event, payload] : app->events()) {
    if (event == "test-phase") {
      phases.push_back(payload);
      current = payload.substr(1, payload.size() - 2);
    } else {
      ASSERT_EQ(event, "test-progress");
      EXPECT_NE(payload.find("\"phase\":\"" + current + "\""), std::string::npos) << payload;
    }
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"\"latency\"", "\"upload\"", "\"download\""}));

  std::regex shape(
      R"(\{"id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00","remote_name":"PC \\"2\\"","remote_ip":"127.0.0.1","upload_mbps":[^,]+,"download_mbps":[^,]+,"duration_secs":1,"latency_min_ms":[^,]+,"latency_avg_ms":[^,]+,"latency_max_ms":[^,]+,"latency_jitter_ms":[^,]+\})");
  EXPECT_TRUE(std::regex_match(a.json, shape)) << a.json;

  Call history(app, "get_history");
  auto h = history.wait();
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.json, "[" + a.json + "]");
}

// The stored latency figures are those of the round trips exchanged: each answer comes a known
// time after its ping, and one ping in the middle gets a wrong answer, which makes it a missed one.
TEST(RunTest, StoredLatencyFiguresAreThoseOfTheAnsweredPings) {
  constexpr int MISSED = 9;
  const std::chrono::milliseconds delays[] = {3ms, 12ms, 1ms, 7ms};
  std::vector<LoopbackServer::Pong> pongs;
  for (int i = 0; i < 20; ++i) pongs.push_back({delays[i % 4], i == MISSED ? "PONGS\n" : "PONG\n"});
  TempDir dir;
  auto app = app_with_db(dir);
  LoopbackServer server(false, "127.0.0.1", pongs);
  Call call(app, "run_test", run_test_args(server.port(), 1));
  auto a = call.wait();
  ASSERT_TRUE(a.ok) << a.json;

  std::vector<double> rtts;
  for (const auto& [event, payload] : app->events()) {
    auto p = nlohmann::json::parse(payload);
    if (event == "test-progress" && p["phase"] == "latency") rtts.push_back(p["current_mbps"]);
  }
  ASSERT_EQ(rtts.size(), 19u);
  for (std::size_t i = 0; i < rtts.size(); ++i) {
    const std::size_t ping = i < MISSED ? i : i + 1;
    EXPECT_GE(rtts[i], static_cast<double>(delays[ping % 4].count())) << "ping " << ping;
  }
  double sum = 0, steps = 0;
  for (std::size_t i = 0; i < rtts.size(); ++i) {
    sum += rtts[i];
    const double step = i > 0 ? rtts[i] - rtts[i - 1] : 0.0;
    steps += step < 0 ? -step : step;
  }
  auto rows = load_history(dir.file("korimbel.db"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const TestResult& row = (*rows)[0];
  EXPECT_DOUBLE_EQ(row.latency_min_ms, *std::min_element(rtts.begin(), rtts.end()));
  EXPECT_DOUBLE_EQ(row.latency_max_ms, *std::max_element(rtts.begin(), rtts.end()));
  EXPECT_DOUBLE_EQ(row.latency_avg_ms, sum / 19.0);
  EXPECT_DOUBLE_EQ(row.latency_jitter_ms, steps / 18.0);
  // The answer carries the stored row.
  Call history(app, "get_history");
  EXPECT_EQ(history.wait().json, "[" + a.json + "]");
}

TEST(RunTest, FailuresAnswerTheirTextAndStoreNothing) {
  TempDir dir;
  // Run the slow cases side by side.
  auto refused_app = app_with_db(dir);
  auto download_app = std::make_shared<FakeApp>();
  *download_app->state_.db_path.lock() = dir.file("korimbel.db");
  // The zero-length run may store a row (see below): it gets a database of its own.
  TempDir zero_dir;
  auto zero_app = app_with_db(zero_dir);

  // A port nobody listens on: bind one, note it, close it.
  std::uint16_t closed_port;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = a.local_endpoint().port();
  }
  LoopbackServer failing(/*fail_download=*/true);
  LoopbackServer good;

  Call refused(refused_app, "run_test", run_test_args(closed_port, 1));
  Call download(download_app, "run_test", run_test_args(failing.port(), 1));
  Call zero(zero_app, "run_test", run_test_args(good.port(), 0));

  auto r = refused.wait();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json.rfind("\"Latency connect failed: ", 0), 0u) << r.json;
  auto events = refused_app->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"test-phase", "\"latency\""}));

  auto d = download.wait();
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.json, "\"Expected READY, got: NOPE\"");

  // A zero length: a phase over within the same millisecond has a rate that is not a number, which
  // the store refuses; a phase that saw a millisecond pass has a rate of 0 (no bytes). Which of the
  // two each phase gets is up to the clock, so every outcome is checked for what it must hold.
  auto z = zero.wait();
  if (z.ok) {
    EXPECT_NE(z.json.find("\"upload_mbps\":0.0,"), std::string::npos) << z.json;
    EXPECT_NE(z.json.find("\"download_mbps\":0.0,"), std::string::npos) << z.json;
    EXPECT_EQ(stored_rows(zero_app), 1u);
  } else {
    EXPECT_TRUE(std::regex_match(
        z.json, std::regex(R"("NOT NULL constraint failed: test_results\.(upload|download)_mbps")")))
        << z.json;
    EXPECT_EQ(stored_rows(zero_app), 0u);
  }

  EXPECT_EQ(stored_rows(refused_app), 0u);
}

// The address is tested as its text says, and the text stored is the one tested. Every case points
// at a live server on this computer, so an address taken for another would succeed.
TEST(RunTest, TargetAddressTakenAsWritten) {
  struct Case {
    const char* name;
    std::string target_ip_json;  // the JSON text of targetIp
    bool on_ipv6;                // the server listens on ::1 instead of 127.0.0.1
    const char* answer_prefix;   // how the answer begins; nullptr for a stored result
  };
  const Case cases[] = {
      {"empty is no address", R"("")", false, "\"Latency connect failed: "},
      {"NUL and more behind an address", R"("127.0.0.1\u0000evil")", false,
       "\"Latency connect failed: invalid address"},
      {"line feed", R"("127.0.0.1\n")", false, "\"Latency connect failed: invalid address"},
      {"escape", R"("\u001b127.0.0.1")", false, "\"Latency connect failed: invalid address"},
      {"delete", R"("127.0.0.1\u007f")", false, "\"Latency connect failed: invalid address"},
      {"C1 next line", R"("127.0.0.1\u0085")", false, "\"Latency connect failed: invalid address"},
      {"brackets hold only IPv6", R"("[127.0.0.1]")", false, "\"Latency connect failed: "},
      {"IPv6 in brackets", R"("[::1]")", true, nullptr},
      {"IPv6 bare", R"("::1")", true, nullptr},
  };
  TempDir dir;
  LoopbackServer v4;
  std::optional<LoopbackServer> v6;
  try {
    v6.emplace(false, "::1");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  struct Run {
    const Case* c;
    std::shared_ptr<FakeApp> app;
    std::unique_ptr<Call> call;
  };
  std::vector<Run> runs;
  int n = 0;
  for (const auto& c : cases) {
    auto app = std::make_shared<FakeApp>();
    const std::string db = dir.file("korimbel-" + std::to_string(n++) + ".db");
    *app->state_.db_path.lock() = db;
    EXPECT_TRUE(init_db(db));
    const std::uint16_t port = c.on_ipv6 ? v6->port() : v4.port();
    std::string args = "{\"targetIp\":" + c.target_ip_json + ",\"targetPort\":" +
                       std::to_string(port) + ",\"remoteName\":\"peer\",\"durationSecs\":1}";
    runs.push_back({&c, app, std::make_unique<Call>(app, "run_test", args)});
  }
  for (auto& run : runs) {
    SCOPED_TRACE(run.c->name);
    auto a = run.call->wait();
    if (run.c->answer_prefix) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.json.rfind(run.c->answer_prefix, 0), 0u) << a.json;
      EXPECT_EQ(stored_rows(run.app), 0u);
      // Refused before any connection: the latency phase was announced and nothing else.
      EXPECT_EQ(run.app->events().size(), 1u);
    } else {
      ASSERT_TRUE(a.ok) << a.json;
      EXPECT_NE(a.json.find("\"remote_ip\":" + run.c->target_ip_json), std::string::npos) << a.json;
      auto rows = load_history(*run.app->state_.db_path.lock());
      ASSERT_TRUE(rows);
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_EQ(nlohmann::json((*rows)[0].remote_ip).dump(), run.c->target_ip_json);
    }
  }
}

TEST(RunTest, TwoRunsAtOnceStoreTwoRowsWithTheirOwnIds) {
  TempDir dir;
  auto app = app_with_db(dir);
  LoopbackServer server;
  Call first(app, "run_test", run_test_args(server.port(), 1, "one"));
  Call second(app, "run_test", run_test_args(server.port(), 1, "two"));
  auto a = first.wait();
  auto b = second.wait();
  ASSERT_TRUE(a.ok) << a.json;
  ASSERT_TRUE(b.ok) << b.json;
  EXPECT_NE(a.json.find("\"remote_name\":\"one\""), std::string::npos);
  EXPECT_NE(b.json.find("\"remote_name\":\"two\""), std::string::npos);
  auto rows = load_history(dir.file("korimbel.db"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_NE((*rows)[0].id, (*rows)[1].id);
}

// --- tests in a network namespace of their own ---------------------------------------------------

// Makes the calling process's network its own, with no interface up and no route at all. Works
// only while the process has a single thread (an ordinary user makes a user namespace for it).
bool enter_own_network() {
  return unshare(CLONE_NEWNET) == 0 || unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0;
}

// As enter_own_network(), with loopback up and no other interface: the process's sockets reach
// nothing outside, and its ports are taken from nobody.
bool enter_private_network() {
  if (!enter_own_network()) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  lo.ifr_flags = IFF_UP;
  const bool up = fd >= 0 && ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
  if (fd >= 0) ::close(fd);
  return up;
}

bool can_make_private_network() {
  const pid_t probe = fork();
  if (probe < 0) return false;
  if (probe == 0) _exit(enter_private_network() ? 0 : 1);
  int status = 0;
  waitpid(probe, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// --- a flood of connections under a low descriptor limit ------------------------------------------

// A peer that holds connections to the server's port (read from `go`) and opens a new one for each
// that the server closes, from `sources` (loopback addresses), `per_source` from each, until `stop`
// reports the end of its stream or 60 s have passed. It runs in a process of its own, forked while
// the test process has no thread yet: its descriptors do not count against the program's. Writes
// one byte to `ready` once every connection has been tried.
[[noreturn]] void flood(const std::vector<std::string>& sources, int per_source, int go, int ready,
                        int stop) {
  std::uint16_t port = 0;
  if (::read(go, &port, sizeof port) != sizeof port) _exit(0);
  rlimit room{};
  getrlimit(RLIMIT_NOFILE, &room);
  room.rlim_cur = room.rlim_max;
  setrlimit(RLIMIT_NOFILE, &room);
  struct Slot {
    sockaddr_in from;
    int fd = -1;
  };
  std::vector<Slot> slots;
  for (const auto& source : sources) {
    for (int i = 0; i < per_source; ++i) {
      Slot slot{};
      slot.from.sin_family = AF_INET;
      inet_pton(AF_INET, source.c_str(), &slot.from.sin_addr);
      slots.push_back(slot);
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  const auto connect_slot = [&](Slot& slot) {
    slot.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (slot.fd < 0) return;
    ::bind(slot.fd, reinterpret_cast<sockaddr*>(&slot.from), sizeof slot.from);
    ::connect(slot.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  std::vector<pollfd> polled(slots.size() + 1);
  std::size_t tried = 0;  // slots given their first connection
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    for (std::size_t i = 0; i < slots.size(); ++i) polled[i] = {slots[i].fd, POLLIN | POLLRDHUP, 0};
    polled.back() = {stop, POLLIN, 0};
    ::poll(polled.data(), polled.size(), 0);
    if (polled.back().revents) break;
    // A bounded number of new connections per round, new ones first, then those the server closed:
    // as fast as the server's backlog takes them (a burst beyond it would wait for its SYNs to be
    // sent again, seconds later), and a few thousand a second at most.
    int opened = 0;
    const bool all_tried = tried == slots.size();
    for (; tried < slots.size() && opened < 20; ++tried, ++opened) connect_slot(slots[tried]);
    if (!all_tried && tried == slots.size()) (void)!::write(ready, "r", 1);
    for (std::size_t i = 0; i < tried && opened < 20; ++i) {
      if (!(polled[i].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) continue;
      ::close(slots[i].fd);
      connect_slot(slots[i]);
      ++opened;
    }
    std::this_thread::sleep_for(5ms);
  }
  _exit(0);
}

struct FloodCase {
  const char* name;
  std::vector<std::string> sources;
  int per_source;
  // Whether a test from an address of its own still gets through: the server keeps room for it
  // when one address floods, not when every connection it may hold is taken.
  bool test_gets_through;
};

// Run in a fresh process of its own, which this lowers the hard descriptor limit of for good, in a
// network of its own: the flood's thousands of ports are then taken from no other test.
[[noreturn]] void program_under_flood(const FloodCase& c) {
  if (!enter_private_network()) _exit(3);
  // The port is known only once the server listens; the flooder reads it from its pipe.
  int go[2], ready[2], stop[2];
  if (pipe(go) != 0 || pipe(ready) != 0 || pipe(stop) != 0) _exit(2);
  const pid_t flooder = fork();
  if (flooder < 0) _exit(2);
  if (flooder == 0) {
    close(go[1]);
    close(ready[0]);
    close(stop[1]);
    flood(c.sources, c.per_source, go[0], ready[1], stop[0]);
  }
  close(go[0]);
  close(ready[1]);
  close(stop[0]);

  rlimit low{1024, 1024};
  if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(2);
  runtime::raise_descriptor_limit();
  auto logs = testing::capture_logs("debug");
  std::vector<std::string> faults;
  {
    TempDir dir;
    auto app = app_with_db(dir);
    ServerLimits limits;
    // Long enough that no connection of the flood is closed for its silence during the test.
    limits.command_line = 60s;
    const std::uint16_t port = testing::start_test_server(limits);
    if (port == 0) _exit(2);
    // The flood starts once the server listens: its thousands of connections would otherwise
    // soon take the port the server is about to bind as a local port of their own.
    char byte;
    if (write(go[1], &port, sizeof port) != sizeof port || read(ready[0], &byte, 1) != 1) _exit(2);
    // The flood is in place once the server refuses its first connection (connections that
    // overflow the backlog come in only as their SYNs are sent again, a second or more later).
    const auto refused_any = [&] {
      for (const auto& r : logs->records())
        if (r.message.starts_with("Refused connection from ")) return true;
      return false;
    };
    for (int i = 0; i < 150 && !refused_any(); ++i) std::this_thread::sleep_for(100ms);

    const auto command = [&](const char* name, const std::string& args = "{}") {
      Call call(app, name, args);
      auto a = call.wait(60s);
      if (!a.ok) faults.push_back(std::string(name) + ": " + a.json);
    };
    command("get_history");
    // From 127.0.0.1, an address the flood does not come from.
    if (c.test_gets_through) command("run_test", run_test_args(port, 1));
    command("export_csv");
    command("get_history");
    command("clear_history");
  }
  close(stop[1]);
  waitpid(flooder, nullptr, 0);

  std::size_t refused = 0;
  for (const auto& r : logs->records()) {
    if (r.target != "korimbel_lib::server") continue;
    if (r.level == spdlog::level::err) faults.push_back("logged: " + r.message);
    if (r.message.starts_with("Refused connection from ")) ++refused;
  }
  if (refused == 0) faults.push_back("no connection was refused");
  for (const auto& f : faults) std::fprintf(stderr, "%s\n", f.c_str());
  _exit(faults.empty() ? 0 : 1);
}

class Flood : public ::testing::TestWithParam<FloodCase> {};

// With the hard descriptor limit at 1,024, a flood of idle connections leaves the program's own
// work, and a test from another address when one address floods, their descriptors.
TEST_P(Flood, LeavesTheProgramItsDescriptorsUnderAHardLimitOf1024) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 4096) GTEST_SKIP() << "the flood needs more descriptors than " << limit.rlim_max;
  if (!can_make_private_network()) GTEST_SKIP() << "cannot make a network namespace here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(program_under_flood(GetParam()), ::testing::ExitedWithCode(0), "");
}

std::vector<std::string> loopback_sources(int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back("127.0.1." + std::to_string(i));
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Flood,
    ::testing::Values(FloodCase{"OneAddress", {"127.0.0.3"}, 1100, true},
                      FloodCase{"ManyAddresses", loopback_sources(40), 32, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- descriptors and the processes the web view starts ------------------------------------------

std::set<int> open_descriptor_numbers() {
  std::set<int> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) out.insert(std::stoi(entry.path().filename()));
  return out;
}

// Run in a fresh process of its own, in a network namespace of its own (discovery's sockets then
// reach no network): starts what the program starts, holds a connection at both ends, and looks at
// every descriptor it did not inherit.
[[noreturn]] void every_descriptor_close_on_exec() {
  if (!enter_private_network()) _exit(3);
  const std::set<int> inherited = open_descriptor_numbers();
  std::vector<std::string> faults;
  {
    TempDir dir;
    auto app = app_with_db(dir);
    auto logs = testing::capture_logs("debug");
    const std::uint16_t port = testing::start_test_server();
    runtime::spawn(run_discovery(app->state_, app));
    // A connection held open, as the server accepted it and as our client made it.
    asio::ip::tcp::socket client(runtime::context());
    auto connected = testing::run_sync(connect_within(client, "127.0.0.1", port, 5s));
    if (connected) faults.push_back("connect: " + connected.message());
    Call history(app, "get_history");
    if (!history.wait().ok) faults.push_back("get_history failed");
    const auto has = [&](std::string_view what) {
      for (const auto& r : logs->records())
        if (r.message.find(what) != std::string::npos) return true;
      return false;
    };
    for (int i = 0; i < 200 && !(has("Connection from 127.0.0.1") && has("mDNS: registered")); ++i)
      std::this_thread::sleep_for(10ms);
    if (!has("Connection from 127.0.0.1")) faults.push_back("the server never took the connection");
    if (!has("mDNS: registered")) faults.push_back("discovery never registered its service");
    // Browsing follows at once.
    std::this_thread::sleep_for(200ms);

    for (int fd : open_descriptor_numbers()) {
      if (inherited.count(fd)) continue;
      const int flags = fcntl(fd, F_GETFD);
      if (flags < 0 || (flags & FD_CLOEXEC)) continue;  // gone already (the listing's own), or fine
      std::error_code ec;
      faults.push_back("descriptor " + std::to_string(fd) + " (" +
                       fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string() +
                       ") is not close-on-exec");
    }
  }
  for (const auto& f : faults) std::fprintf(stderr, "%s\n", f.c_str());
  _exit(faults.empty() ? 0 : 1);
}

// Every descriptor the program makes, its own and its libraries' (the runtime's reactors, the
// server's listening and accepted sockets, the client's, discovery's, the history's), is
// close-on-exec: the web view starts processes of its own, which inherit every one that is not.
TEST(Descriptors, EveryOneIsCloseOnExecOnceServerAndDiscoveryRun) {
  if (!can_make_private_network()) GTEST_SKIP() << "cannot make a network namespace here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(every_descriptor_close_on_exec(), ::testing::ExitedWithCode(0), "");
}

TEST(Timestamp, FractionOnlyWhenNotZeroInThreeSixOrNineDigits) {
  struct Case {
    std::int64_t secs;
    std::uint32_t nanos;
    const char* text;
  };
  // 2026-03-01T09:41:07Z
  constexpr std::int64_t t = 1772358067;
  for (auto c : {Case{t, 0, "2026-03-01T09:41:07+00:00"},
                 Case{t, 250'000'000, "2026-03-01T09:41:07.250+00:00"},
                 Case{t, 1'000'000, "2026-03-01T09:41:07.001+00:00"},
                 Case{t, 123'456'000, "2026-03-01T09:41:07.123456+00:00"},
                 Case{t, 123'456'700, "2026-03-01T09:41:07.123456700+00:00"},
                 Case{t, 1, "2026-03-01T09:41:07.000000001+00:00"},
                 Case{0, 0, "1970-01-01T00:00:00+00:00"},
                 Case{253402300799, 999'999'999, "9999-12-31T23:59:59.999999999+00:00"}}) {
    EXPECT_EQ(rfc3339_utc(c.secs, c.nanos), c.text);
  }
}

TEST(Uuid, VersionFourLowerCaseHyphenatedAndNew) {
  std::set<std::string> seen;
  std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 1000; ++i) {
    auto id = new_uuid_v4();
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(LocalIp, LoopbackTextWithoutARoute) {
  // In a network namespace of its own the child has no interface up and no route at all.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    std::string text = enter_own_network() ? get_local_ip() : "SKIP";
    (void)!write(fds[1], text.data(), text.size());
    _exit(0);
  }
  close(fds[1]);
  char buf[64] = {};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  std::string got(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (got == "SKIP") GTEST_SKIP() << "cannot make a network namespace here";
  EXPECT_EQ(got, "127.0.0.1");
}

}  // namespace
}  // namespace korimbel
