// The test server against raw clients on a free loopback port: command recognition, the three
// exchanges, concurrency, and its log records.
#include "server.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "engine_test_support.hpp"
#include "client.hpp"
#include "latency.hpp"
#include "protocol.hpp"

namespace korimbel {
namespace {

using namespace std::chrono_literals;
using namespace korimbel::testing;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs = capture_logs("debug");
    port = start_test_server();
    ASSERT_NE(port, 0);
    // The start-up probe connects and sends nothing, which is an unknown empty command.
    ASSERT_TRUE(wait_for_warning("Unknown command: "));
    baseline = logs->messages(spdlog::level::warn, "korimbel_lib::server").size();
  }
  std::vector<std::string> warnings() {
    auto all = logs->messages(spdlog::level::warn, "korimbel_lib::server");
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(baseline, all.size())), all.end()};
  }
  // Waits a little for a record that the server writes after closing the connection.
  bool wait_for_warning(const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      for (auto& w : warnings())
        if (w == text) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::shared_ptr<CaptureSink> logs;
  std::uint16_t port = 0;
  std::size_t baseline = 0;
};

struct Exchange {
  const char* name;
  std::string sent;  // everything the client writes before it half-closes
  std::string reply;  // everything the server sends before it closes
  const char* warning;  // the warn record expected, or nullptr for none
};

TEST_F(ServerTest, AnswersEachCommandLineAsRecognised) {
  const std::string ready = "READY\n";
  const Exchange cases[] = {
      {"upload alone", "UPLOAD\n", ready, nullptr},
      {"upload with a number and data", "UPLOAD 5\n" + std::string(300000, 'U'), ready, nullptr},
      {"upload with junk", "UPLOAD abc\n", ready, nullptr},
      {"upload glued", "UPLOADING\n", ready, nullptr},
      {"upload lower case", "upload 5\n", "", "Unknown command: upload 5"},
      {"download alone", "DOWNLOAD\n", "", "Unknown command: DOWNLOAD"},
      {"download with blanks only", "DOWNLOAD   \n", "", "Unknown command: DOWNLOAD"},
      {"download zero", "DOWNLOAD 0\n", ready, nullptr},
      {"latency zero", "LATENCY 0\n", ready, nullptr},
      {"latency three, a fourth ping unanswered", "LATENCY 3\nPING\nPING\nPING\nPING\n",
       ready + "PONG\nPONG\nPONG\n", nullptr},
      {"latency with letters serves twenty", "LATENCY x\n" + [] {
         std::string s;
         for (int i = 0; i < 21; ++i) s += "PING\n";
         return s;
       }(), ready + [] {
         std::string s;
         for (int i = 0; i < 20; ++i) s += "PONG\n";
         return s;
       }(), nullptr},
      {"latency above u32 serves twenty, stream end ends it", "LATENCY 4294967296\nPING\n",
       ready + "PONG\n", nullptr},
      {"CRLF lines and blanks around the words", "  LATENCY 2 \r\n PING \r\nPING\r\n",
       ready + "PONG\nPONG\n", nullptr},
      {"other ping lines use up their round", "LATENCY 4\nping\nPINGS\n\nPING\n", ready + "PONG\n",
       nullptr},
      {"command without line feed", "LATENCY 1", ready, nullptr},
      {"upload without line feed", "UPLOAD", ready, nullptr},
      {"nothing at all", "", "", "Unknown command: "},
      // A record is one line: what the peer sent cannot end it or reach the terminal raw.
      {"unknown with CR and ESC inside", "BOGUS\r\x1b[2Jcmd\x1b]0;title\x07\r\n", "",
       "Unknown command: BOGUS\\r\\x1b[2Jcmd\\x1b]0;title\\x07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    client.send(c.sent);
    client.half_close();
    std::string reply;
    EXPECT_TRUE(client.read_to_end(reply)) << "the server did not close";
    EXPECT_EQ(reply, c.reply);
    if (c.warning) {
      EXPECT_TRUE(wait_for_warning(c.warning));
    }
  }
  // Only the unknown commands logged a warning.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(warnings().size(), 5u) << ::testing::PrintToString(warnings());
}

TEST_F(ServerTest, DownloadWithAnInvalidOrHugeNumberStreamsFiller) {
  // An invalid number means 10 s and the largest number a deadline the clock cannot hold; either
  // way data flows at once and the connection survives the client's close.
  for (const char* line : {"DOWNLOAD abc\n", "DOWNLOAD -1\n", "DOWNLOAD 5s\n",
                           "DOWNLOAD 18446744073709551616\n", "DOWNLOAD 18446744073709551615\n"}) {
    SCOPED_TRACE(line);
    RawClient client(port);
    client.send(line);
    auto head = client.read_exactly(6 + 4096);
    ASSERT_EQ(head.size(), 6u + 4096);
    EXPECT_EQ(head.substr(0, 6), "READY\n");
    EXPECT_EQ(head.substr(6), std::string(4096, '\x55'));
  }
  // The server goes on serving.
  RawClient client(port);
  client.send("LATENCY 0\n");
  std::string reply;
  EXPECT_TRUE(client.read_to_end(reply));
  EXPECT_EQ(reply, "READY\n");
}

TEST_F(ServerTest, DownloadSendsWholeBlocksForTheRequestedSecondsThenCloses) {
  for (const char* line : {"DOWNLOAD 2\n", "DOWNLOAD  +1 \n"}) {
    SCOPED_TRACE(line);
    const double seconds = line[9] == '2' ? 2.0 : 1.0;
    RawClient client(port);
    auto start = std::chrono::steady_clock::now();
    client.send(line);
    auto head = client.read_exactly(6);
    ASSERT_EQ(head, "READY\n");
    std::string ignored;
    ASSERT_TRUE(client.read_to_end(ignored, 0));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(client.bytes_read(), 0u);
    EXPECT_EQ(client.bytes_read() % DATA_BLOCK_SIZE, 0u) << client.bytes_read();
    EXPECT_GE(took, seconds);
    EXPECT_LT(took, seconds + 1.0);
  }
}

TEST_F(ServerTest, BadCommandLinesEndTheConnectionWithAConnectionError) {
  struct Case {
    std::string sent;
    std::string error;
  } cases[] = {
      {"\xFF\xFE\n", "stream did not contain valid UTF-8"},
      {"LATENCY 1\xC3\n", "stream did not contain valid UTF-8"},
      // A line that would grow the server's memory without end is cut off.
      {std::string(LINE_BUFFER_SIZE + 100, 'A'), "line longer than 8192 bytes without a line feed"},
  };
  for (const auto& c : cases) {
    RawClient client(port);
    client.send(c.sent);
    std::string reply;
    EXPECT_TRUE(client.read_to_end(reply));
    EXPECT_EQ(reply, "");
    EXPECT_TRUE(wait_for_warning("Connection error from 127.0.0.1:" +
                                 std::to_string(client.local_port()) + ": " + c.error))
        << c.error;
  }
}

TEST_F(ServerTest, LongLineWithinTheBoundIsStillACommand) {
  RawClient client(port);
  client.send("UPLOAD" + std::string(LINE_BUFFER_SIZE - 6, 'x') + "\n");
  client.half_close();
  std::string reply;
  EXPECT_TRUE(client.read_to_end(reply));
  EXPECT_EQ(reply, "READY\n");
}

TEST_F(ServerTest, TenMixedConnectionsAreServedSideBySideDespiteASilentOne) {
  RawClient silent(port);
  ASSERT_TRUE(silent.connected());
  std::vector<std::thread> clients;
  std::atomic<int> served{0};
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 9; ++i) {
    clients.emplace_back([&, i] {
      RawClient client(port);
      std::string reply;
      switch (i % 3) {
        case 0:
          client.send("LATENCY 5\n");
          for (int k = 0; k < 5; ++k) {
            client.send("PING\n");
            reply += client.read_exactly(k == 0 ? 11 : 5);
          }
          if (reply == "READY\nPONG\nPONG\nPONG\nPONG\nPONG\n") ++served;
          break;
        case 1:
          client.send("UPLOAD 1\n");
          if (client.read_exactly(6) != "READY\n") return;
          client.send(std::string(4 << 20, 'U'));
          client.half_close();
          if (client.read_to_end(reply) && reply.empty()) ++served;
          break;
        case 2:
          client.send("DOWNLOAD 1\n");
          if (client.read_to_end(reply, 6) && reply == "READY\n" && client.bytes_read() > 6) ++served;
          break;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(served.load(), 9);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  silent.close();
  EXPECT_TRUE(wait_for_warning("Unknown command: "));
}

TEST_F(ServerTest, LogsListeningAtInfoAndEachConnectionAtDebug) {
  auto info = logs->messages(spdlog::level::info, "korimbel_lib::server");
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.back(), "Korimbel TCP server listening on 0.0.0.0:" + std::to_string(port));
  std::uint16_t client_port;
  {
    RawClient client(port);
    client_port = client.local_port();
    client.send("LATENCY 0\n");
    std::string reply;
    client.read_to_end(reply);
  }
  auto debug = logs->messages(spdlog::level::debug, "korimbel_lib::server");
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "Connection from 127.0.0.1:" + std::to_string(client_port)),
            debug.end());
}

TEST_F(ServerTest, ResetByThePeerDuringATransferIsNotLogged) {
  for (const char* line : {"UPLOAD 1\n", "DOWNLOAD 1\n"}) {
    RawClient client(port);
    client.send(line);
    ASSERT_EQ(client.read_exactly(6), "READY\n");
    client.send(std::string(100000, 'U'));
    client.reset();
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(warnings().empty()) << ::testing::PrintToString(warnings());
}

TEST_F(ServerTest, ASecondServerOnTheSamePortReportsTheBindFailure) {
  auto result = run_sync(start_server(port));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(error_text(result.error()), "Address already in use (os error 98)");

  run_sync(server_task(port));
  auto errors = logs->messages(spdlog::level::err, "korimbel_lib");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "TCP server exited with error: Address already in use (os error 98)");
}

// ---- peers that hold a connection without using it ----------------------------------------

bool wait_for_record(CaptureSink& logs, const std::string& text) {
  for (int i = 0; i < 200; ++i) {
    for (auto& m : logs.messages(spdlog::level::debug, "korimbel_lib::server"))
      if (m == text) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

TEST(ServerLimitsTest, EachSilentWaitEndsItsConnectionWithADebugRecord) {
  auto logs = capture_logs("debug");
  const ServerLimits limits{1s, 1s, 1s, 1s};
  const std::uint16_t port = start_test_server(limits);
  ASSERT_NE(port, 0);
  struct Case {
    const char* name;
    std::string sent;
    std::string reply;   // what the server sent before it gave up
    std::string record;  // the debug record, after "127.0.0.1:{port}"
  };
  const Case cases[] = {
      {"nothing sent", "", "", ": no command line within 1 s"},
      {"a command line without its line feed", "LATENCY 2", "", ": no command line within 1 s"},
      {"no further ping", "LATENCY 5\nPING\n", "READY\nPONG\n", ": no PING for 1 s"},
      {"no upload data", "UPLOAD 5\n", "READY\n", ": no data for 1 s"},
      {"download not read", "DOWNLOAD 100\n", "READY\n", ": nothing read for 1 s"},
  };
  const std::map<std::string, std::string> prefixes = {
      {": no command line within 1 s", "Closing connection from 127.0.0.1:"},
      {": no PING for 1 s", "Closing latency exchange with 127.0.0.1:"},
      {": no data for 1 s", "Closing upload from 127.0.0.1:"},
      {": nothing read for 1 s", "Closing download to 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    client.send(c.sent);
    // Nothing is read until the server has given up: reading would be progress.
    ASSERT_TRUE(wait_for_record(
        *logs, prefixes.at(c.record) + std::to_string(client.local_port()) + c.record));
    std::string reply;
    EXPECT_TRUE(client.read_to_end(reply, c.reply.size())) << "the server did not close";
    EXPECT_EQ(reply, c.reply);
  }
  for (auto& w : logs->messages(spdlog::level::warn, "korimbel_lib::server"))
    EXPECT_EQ(w.find("Connection error"), std::string::npos) << w;
}

// The server reads an upload a whole block at a time; a sender far slower than that still counts as
// sending, and its end of the stream still ends the exchange at once.
TEST(ServerLimitsTest, ATrickleOfUploadDataIsNotTakenForSilence) {
  auto logs = capture_logs("debug");
  const ServerLimits limits{1s, 1s, 1s, 1s};
  const std::uint16_t port = start_test_server(limits);
  ASSERT_NE(port, 0);
  RawClient client(port);
  client.send("UPLOAD 5\n");
  ASSERT_EQ(client.read_exactly(6), "READY\n");
  for (int i = 0; i < 12; ++i) {
    client.send("0123456789");
    std::this_thread::sleep_for(250ms);
  }
  client.half_close();
  std::string rest;
  EXPECT_TRUE(client.read_to_end(rest)) << "the server did not close after the end of the stream";
  EXPECT_EQ(rest, "");
  for (auto& m : logs->messages(spdlog::level::debug, "korimbel_lib::server"))
    EXPECT_EQ(m.find("Closing upload"), std::string::npos) << m;
}

// A peer opens 2,000 connections and sends nothing, against a process that started with the usual
// soft limit of 1,024 descriptors. With the limit raised and the silent ones cut off, an honest test
// still runs to its result, and the silent connections are closed within the real 10 s.
TEST(ServerUnderSilentPeers, HonestTestRunsAndSilentConnectionsCloseWithinTenSeconds) {
  constexpr int SILENT = 2000;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 3 * SILENT + 1024)
    GTEST_SKIP() << "the hard descriptor limit " << saved.rlim_max << " is too low for this test";
  rlimit usual = saved;
  usual.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &usual), 0);
  runtime::raise_descriptor_limit();
  rlimit raised{};
  getrlimit(RLIMIT_NOFILE, &raised);
  EXPECT_EQ(raised.rlim_cur, saved.rlim_max);

  auto logs = capture_logs("debug");
  // All of them, and the honest test, come from one address here; the bound on one address's
  // connections is not what this test is about. (The server may still be closing one phase's
  // connection when the next phase connects.)
  ServerLimits limits;
  limits.per_address = SILENT + 8;
  const std::uint16_t port = start_test_server(limits);
  ASSERT_NE(port, 0);

  std::vector<pollfd> silent;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto accepted = [&] {
    std::size_t n = 0;
    for (auto& m : logs->messages(spdlog::level::debug, "korimbel_lib::server"))
      if (m.starts_with("Connection from ")) ++n;
    return n;
  };
  const std::size_t accepted_before = accepted();
  // In batches that fit the listen backlog: a connection that overflows it is taken as connected
  // by this side but accepted only after a retry, seconds later.
  constexpr int BATCH = 100;
  for (int i = 0; i < SILENT; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    silent.push_back({fd, POLLOUT, 0});
    if ((i + 1) % BATCH == 0) {
      for (int k = 0; k < 400 && accepted() < accepted_before + i + 1; ++k)
        std::this_thread::sleep_for(5ms);
    }
  }
  // Every connect completes (a full accept queue only delays some by a SYN retry).
  const auto connect_deadline = std::chrono::steady_clock::now() + 20s;
  for (auto& p : silent) {
    while (std::chrono::steady_clock::now() < connect_deadline) {
      p.revents = 0;
      if (::poll(&p, 1, 100) > 0) break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    ASSERT_TRUE(p.revents & POLLOUT) << "a silent connection never connected";
    ASSERT_EQ(err, 0) << std::strerror(err);
    p.events = POLLIN;
  }
  const auto all_connected = std::chrono::steady_clock::now();

  CapturingEmitter emitter;
  auto latency = run_sync(measure_latency("127.0.0.1", port, emitter));
  ASSERT_TRUE(latency) << latency.error();
  auto upload = run_sync(run_upload("127.0.0.1", port, 1, emitter));
  ASSERT_TRUE(upload) << upload.error();
  auto download = run_sync(run_download("127.0.0.1", port, 1, upload->phase_ms, emitter));
  ASSERT_TRUE(download) << download.error();
  EXPECT_GT(download->total_bytes, 0u);

  // Each silent connection sees the end of its stream: its first 10 s ended long ago then.
  std::size_t open = silent.size();
  const auto close_deadline = all_connected + 10s + 5s;
  while (open > 0 && std::chrono::steady_clock::now() < close_deadline) {
    ::poll(silent.data(), silent.size(), 200);
    open = 0;
    for (auto& p : silent) {
      if (p.fd < 0) continue;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        char byte;
        EXPECT_LE(::recv(p.fd, &byte, 1, 0), 0) << "the server sent something";
        ::close(p.fd);
        p.fd = -1;
      } else {
        ++open;
      }
    }
  }
  for (auto& p : silent)
    if (p.fd >= 0) ::close(p.fd);
  EXPECT_EQ(open, 0u) << "silent connections still open 15 s after the last one connected";

  std::size_t records = 0;
  for (auto& m : logs->messages(spdlog::level::debug, "korimbel_lib::server"))
    if (m.ends_with(": no command line within 10 s")) ++records;
  EXPECT_EQ(records, static_cast<std::size_t>(SILENT));
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace korimbel
