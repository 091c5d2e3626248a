// The test server against raw clients on a free loopback port: command recognition, the three
// exchanges, concurrency, and its log records.
#include "server.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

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
void PrintTo(const Exchange& c, std::ostream* os) { *os << c.name; }

std::string repeated(const char* line, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += line;
  return s;
}

class CommandLines : public ServerTest, public ::testing::WithParamInterface<Exchange> {};

TEST_P(CommandLines, AreAnsweredAsRecognised) {
  const Exchange& c = GetParam();
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  client.send(c.sent);
  client.half_close();
  std::string reply;
  EXPECT_TRUE(client.read_to_end(reply)) << "the server did not close";
  EXPECT_EQ(reply, c.reply);
  if (c.warning) {
    EXPECT_TRUE(wait_for_warning(c.warning));
  } else {
    std::this_thread::sleep_for(50ms);
  }
  // Only an unknown command logs a warning, and only one.
  EXPECT_EQ(warnings().size(), c.warning ? 1u : 0u) << ::testing::PrintToString(warnings());
}

const std::string READY = "READY\n";
INSTANTIATE_TEST_SUITE_P(
    ServerTest, CommandLines,
    ::testing::Values(
        Exchange{"upload_alone", "UPLOAD\n", READY, nullptr},
        Exchange{"upload_with_a_number_and_data", "UPLOAD 5\n" + std::string(300000, 'U'), READY,
                 nullptr},
        Exchange{"upload_with_junk", "UPLOAD abc\n", READY, nullptr},
        Exchange{"upload_glued", "UPLOADING\n", READY, nullptr},
        Exchange{"upload_lower_case", "upload 5\n", "", "Unknown command: upload 5"},
        Exchange{"download_alone", "DOWNLOAD\n", "", "Unknown command: DOWNLOAD"},
        Exchange{"download_with_blanks_only", "DOWNLOAD   \n", "", "Unknown command: DOWNLOAD"},
        Exchange{"download_zero", "DOWNLOAD 0\n", READY, nullptr},
        Exchange{"latency_zero", "LATENCY 0\n", READY, nullptr},
        Exchange{"latency_three_a_fourth_ping_unanswered", "LATENCY 3\n" + repeated("PING\n", 4),
                 READY + repeated("PONG\n", 3), nullptr},
        Exchange{"latency_with_letters_serves_twenty", "LATENCY x\n" + repeated("PING\n", 21),
                 READY + repeated("PONG\n", 20), nullptr},
        Exchange{"latency_above_u32_serves_twenty_stream_end_ends_it",
                 "LATENCY 4294967296\nPING\n", READY + "PONG\n", nullptr},
        Exchange{"crlf_lines_and_blanks_around_the_words", "  LATENCY 2 \r\n PING \r\nPING\r\n",
                 READY + "PONG\nPONG\n", nullptr},
        Exchange{"other_ping_lines_use_up_their_round", "LATENCY 4\nping\nPINGS\n\nPING\n",
                 READY + "PONG\n", nullptr},
        Exchange{"command_without_line_feed", "LATENCY 1", READY, nullptr},
        Exchange{"upload_without_line_feed", "UPLOAD", READY, nullptr},
        Exchange{"nothing_at_all", "", "", "Unknown command: "},
        // A record is one line: what the peer sent cannot end it or reach the terminal raw.
        Exchange{"unknown_with_cr_and_esc_inside", "BOGUS\r\x1b[2Jcmd\x1b]0;title\x07\r\n", "",
                 "Unknown command: BOGUS\\r\\x1b[2Jcmd\\x1b]0;title\\x07"}),
    [](const auto& info) { return std::string(info.param.name); });

// An invalid number means 10 s and the largest number a deadline the clock cannot hold; either way
// data flows at once and the connection survives the client's close.
struct DownloadLine {
  const char* name;
  const char* line;
};
void PrintTo(const DownloadLine& c, std::ostream* os) { *os << c.name; }

class DownloadWithAnInvalidOrHugeNumber : public ServerTest,
                                          public ::testing::WithParamInterface<DownloadLine> {};

TEST_P(DownloadWithAnInvalidOrHugeNumber, StreamsFiller) {
  {
    RawClient client(port);
    client.send(GetParam().line);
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

INSTANTIATE_TEST_SUITE_P(
    ServerTest, DownloadWithAnInvalidOrHugeNumber,
    ::testing::Values(DownloadLine{"letters", "DOWNLOAD abc\n"},
                      DownloadLine{"minus_sign", "DOWNLOAD -1\n"},
                      DownloadLine{"unit", "DOWNLOAD 5s\n"},
                      DownloadLine{"above_u64", "DOWNLOAD 18446744073709551616\n"},
                      DownloadLine{"largest_u64", "DOWNLOAD 18446744073709551615\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct TimedDownload {
  const char* name;
  const char* line;
  double seconds;
};
void PrintTo(const TimedDownload& c, std::ostream* os) { *os << c.name; }

class TimedDownloads : public ServerTest, public ::testing::WithParamInterface<TimedDownload> {};

TEST_P(TimedDownloads, SendWholeBlocksForTheRequestedSecondsThenClose) {
  const auto& c = GetParam();
  RawClient client(port);
  auto start = std::chrono::steady_clock::now();
  client.send(c.line);
  auto head = client.read_exactly(6);
  ASSERT_EQ(head, "READY\n");
  std::string ignored;
  ASSERT_TRUE(client.read_to_end(ignored, 0));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GT(client.bytes_read(), 0u);
  EXPECT_EQ(client.bytes_read() % DATA_BLOCK_SIZE, 0u) << client.bytes_read();
  EXPECT_GE(took, c.seconds);
  EXPECT_LT(took, c.seconds + 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    ServerTest, TimedDownloads,
    ::testing::Values(TimedDownload{"two_seconds", "DOWNLOAD 2\n", 2.0},
                      TimedDownload{"plus_sign_and_blanks", "DOWNLOAD  +1 \n", 1.0}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadLine {
  const char* name;
  std::string sent;
  std::string error;
};
void PrintTo(const BadLine& c, std::ostream* os) { *os << c.name; }

class BadCommandLines : public ServerTest, public ::testing::WithParamInterface<BadLine> {};

TEST_P(BadCommandLines, EndTheConnectionWithAConnectionError) {
  RawClient client(port);
  client.send(GetParam().sent);
  std::string reply;
  EXPECT_TRUE(client.read_to_end(reply));
  EXPECT_EQ(reply, "");
  EXPECT_TRUE(wait_for_warning("Connection error from 127.0.0.1:" +
                               std::to_string(client.local_port()) + ": " + GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(
    ServerTest, BadCommandLines,
    ::testing::Values(
        BadLine{"not_utf8", "\xFF\xFE\n", "stream did not contain valid UTF-8"},
        BadLine{"cut_utf8_sequence", "LATENCY 1\xC3\n", "stream did not contain valid UTF-8"},
        // A line that would grow the server's memory without end is cut off.
        BadLine{"longer_than_the_bound", std::string(LINE_BUFFER_SIZE + 100, 'A'),
                "line longer than 8192 bytes without a line feed"}),
    [](const auto& info) { return std::string(info.param.name); });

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

class ResetByThePeer : public ServerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ResetByThePeer, DuringATransferIsNotLogged) {
  RawClient client(port);
  client.send(GetParam());
  ASSERT_EQ(client.read_exactly(6), "READY\n");
  client.send(std::string(100000, 'U'));
  client.reset();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(warnings().empty()) << ::testing::PrintToString(warnings());
}

INSTANTIATE_TEST_SUITE_P(ServerTest, ResetByThePeer,
                         ::testing::Values("UPLOAD 1\n", "DOWNLOAD 1\n"),
                         [](const auto& info) {
                           return std::string(info.param).starts_with("UPLOAD") ? "upload"
                                                                                : "download";
                         });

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

struct SilentWait {
  const char* name;
  std::string sent;
  std::string reply;   // what the server sent before it gave up
  std::string prefix;  // of the debug record, before "{port}"
  std::string record;  // the debug record, after "{port}"
};
void PrintTo(const SilentWait& c, std::ostream* os) { *os << c.name; }

// A server whose every wait is 1 s.
class ServerLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs = capture_logs("debug");
    port = start_test_server(ServerLimits{1s, 1s, 1s, 1s});
    ASSERT_NE(port, 0);
  }
  std::shared_ptr<CaptureSink> logs;
  std::uint16_t port = 0;
};

class EachSilentWait : public ServerLimitsTest, public ::testing::WithParamInterface<SilentWait> {};

TEST_P(EachSilentWait, EndsItsConnectionWithADebugRecord) {
  const auto& c = GetParam();
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  client.send(c.sent);
  // Nothing is read until the server has given up: reading would be progress.
  ASSERT_TRUE(wait_for_record(*logs, c.prefix + std::to_string(client.local_port()) + c.record));
  std::string reply;
  EXPECT_TRUE(client.read_to_end(reply, c.reply.size())) << "the server did not close";
  EXPECT_EQ(reply, c.reply);
  for (auto& w : logs->messages(spdlog::level::warn, "korimbel_lib::server"))
    EXPECT_EQ(w.find("Connection error"), std::string::npos) << w;
}

INSTANTIATE_TEST_SUITE_P(
    ServerLimitsTest, EachSilentWait,
    ::testing::Values(
        SilentWait{"nothing_sent", "", "", "Closing connection from 127.0.0.1:",
                   ": no command line within 1 s"},
        SilentWait{"a_command_line_without_its_line_feed", "LATENCY 2", "",
                   "Closing connection from 127.0.0.1:", ": no command line within 1 s"},
        SilentWait{"no_further_ping", "LATENCY 5\nPING\n", "READY\nPONG\n",
                   "Closing latency exchange with 127.0.0.1:", ": no PING for 1 s"},
        SilentWait{"no_upload_data", "UPLOAD 5\n", "READY\n", "Closing upload from 127.0.0.1:",
                   ": no data for 1 s"},
        SilentWait{"download_not_read", "DOWNLOAD 100\n", "READY\n",
                   "Closing download to 127.0.0.1:", ": nothing read for 1 s"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each PING starts the wait for the next one afresh: an honest but slow exchange is never cut off,
// however long it lasts in all.
TEST_F(ServerLimitsTest, PingsSlowerThanTheLimitInAllAreAllAnswered) {
  RawClient client(port);
  client.send("LATENCY 5\n");
  ASSERT_EQ(client.read_exactly(6), "READY\n");
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(600ms);
    client.send("PING\n");
    ASSERT_EQ(client.read_exactly(5), "PONG\n") << "ping " << i;
  }
  std::string rest;
  EXPECT_TRUE(client.read_to_end(rest));
  EXPECT_EQ(rest, "");
  for (auto& m : logs->messages(spdlog::level::debug, "korimbel_lib::server"))
    EXPECT_EQ(m.find("Closing latency exchange"), std::string::npos) << m;
}

// The server reads an upload a whole block at a time; a sender far slower than that still counts as
// sending, and its end of the stream still ends the exchange at once.
TEST_F(ServerLimitsTest, ATrickleOfUploadDataIsNotTakenForSilence) {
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
