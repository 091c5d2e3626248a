// The command router and the commands behind it, against a real test server on loopback and
// temporary databases.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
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
#include <nlohmann/json.hpp>

#include "commands.hpp"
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
  ~TempDir() { fs::remove_all(path_); }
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
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address(address), 0)),
        fail_download_(fail_download),
        pongs_(std::move(pongs)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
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
    asio::steady_timer timer(io_);
    for (const auto& pong : pongs_) {
      co_await line();
      timer.expires_after(pong.delay);
      co_await timer.async_wait(asio::use_awaitable);
      co_await asio::async_write(socket, asio::buffer(std::string(pong.answer)), asio::use_awaitable);
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  bool fail_download_;
  std::vector<Pong> pongs_;
  std::thread thread_;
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

TEST(Router, StorageFailuresAnswerTheStoreText) {
  TempDir dir;
  auto app = std::make_shared<FakeApp>();
  std::ofstream(dir.file("garbage.db")) << std::string(4096, 'x');
  *app->state_.db_path.lock() = dir.file("garbage.db");
  for (const char* name : {"get_history", "export_csv", "clear_history"}) {
    Call call(app, name);
    auto a = call.wait();
    EXPECT_FALSE(a.ok) << name;
    EXPECT_NE(a.json.find("file is not a database"), std::string::npos) << name << ": " << a.json;
  }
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

// --- helpers of run_test and get_local_ip -----------------------------------------------------------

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
  // In a network namespace of its own the child has no interface up and no route at all. An
  // ordinary user makes one inside a user namespace of its own.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    const bool own_net = unshare(CLONE_NEWNET) == 0 || unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0;
    std::string text = own_net ? get_local_ip() : "SKIP";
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
