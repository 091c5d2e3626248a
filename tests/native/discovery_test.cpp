// The discovery task against a scripted daemon: what reaches the peer list, the page and the log
// for each kind of event, and how the task ends when a step fails.
#include "discovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "json.hpp"
#include "logging.hpp"
#include "mdns/delivery.hpp"
#include "mdns_link_support.hpp"

namespace korimbel {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;

constexpr const char* OWN = "Korimbel-PC._korimbel._tcp.local.";

mdns::BrowseEvent resolved(std::string fullname, std::string host,
                           std::vector<asio::ip::address> addrs, std::uint16_t port = 15201) {
  // The trailing {} is the TXT list, left empty; the default port is the one the task registers
  // under.
  return mdns::ServiceResolved{{std::move(fullname), std::move(host), std::move(addrs), port, {}}};
}
// The same record without the event around it, for building snapshots.
mdns::ResolvedService service(std::string fullname, std::string host,
                              std::vector<asio::ip::address> addrs, std::uint16_t port = 15201) {
  return {std::move(fullname), std::move(host), std::move(addrs), port, {}};
}
mdns::BrowseEvent snapshot(std::vector<mdns::ResolvedService> services) {
  // A snapshot lists every service the engine holds resolved for the type, all at once.
  return mdns::ServicesSnapshot{SERVICE_TYPE, std::move(services)};
}
mdns::BrowseEvent removed(std::string fullname) {
  return mdns::ServiceRemoved{SERVICE_TYPE, std::move(fullname)};
}
// A link-local address with a scope id; the expected log shows it as "fe80::1" without the scope.
asio::ip::address v6_scoped(const char* text, unsigned scope) {
  auto a = asio::ip::make_address_v6(text);
  a.scope_id(scope);
  return a;
}

// Plays its script into the browse channel, one event per receive, then closes it.
class FakeDaemon final : public mdns::Daemon {
 public:
  // When set, register_service still records the info and then fails with this text.
  std::optional<std::string> register_error;
  // When set, browse records the type and then fails with this text, before any channel is made.
  std::optional<std::string> browse_error;
  std::vector<mdns::BrowseEvent> script;
  std::vector<mdns::ServiceInfo> registered;
  std::vector<std::string> browsed;
  // Kept so that run_task can cancel each channel on the context's thread and drop them before the
  // context goes.
  std::vector<std::shared_ptr<mdns::BrowseChannel>> channels;

  mdns::Result<mdns::Ok> register_service(const mdns::ServiceInfo& info) override {
    registered.push_back(info);
    if (register_error) return mdns::Error{*register_error};
    return mdns::Ok{};
  }
  mdns::Result<std::shared_ptr<mdns::BrowseChannel>> browse(
      const std::string& type, asio::any_io_executor executor) override {
    browsed.push_back(type);
    if (browse_error) return mdns::Error{*browse_error};
    // Unbuffered, so that each send completes only once the task has taken the event and closing
    // cannot drop one still in a buffer.
    auto ch = std::make_shared<mdns::BrowseChannel>(executor, 0);
    channels.push_back(ch);
    // The feeder runs on the task's executor, so it makes progress only while that context runs.
    asio::co_spawn(executor, feed(ch, script), asio::detached);
    return ch;
  }
  void shutdown() override {}

 private:
  // The events are taken by value, so the coroutine owns its copy of the script. A send that
  // fails, after cancel or close, ends the feeder without closing the channel.
  static asio::awaitable<void> feed(std::shared_ptr<mdns::BrowseChannel> ch,
                                    std::vector<mdns::BrowseEvent> events) {
    for (auto& e : events) {
      auto [ec] = co_await ch->async_send(std::error_code{}, std::move(e),
                                          asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
    // Closing after the last event ends the task's receive loop, which is how a scripted run ends
    // by itself.
    ch->close();
  }
};

struct Emitted {
  std::string event;
  std::string payload;
  std::vector<Peer> peers_then;  // the list as the page would read it at that moment
};

// Copies the peer list at each emit: proves the list changed first and that the task does not
// hold the lock while it emits (it would deadlock here).
class RecordingEmitter final : public Emitter {
 public:
  explicit RecordingEmitter(AppState& s) : state_(s) {}
  void emit(std::string_view event, std::string payload) override {
    // The peers guard is a temporary and is released at the end of this statement, before m_ is
    // taken, so the two locks are never held together here.
    std::vector<Peer> copy = *state_.peers.lock();
    std::lock_guard<std::mutex> g(m_);
    events_.push_back({std::string(event), std::move(payload), std::move(copy)});
  }
  std::vector<Emitted> events() {
    // Events are pushed on the worker thread and read on the test thread, so both sides lock m_
    // and a copy is handed out.
    std::lock_guard<std::mutex> g(m_);
    return events_;
  }

 private:
  AppState& state_;
  std::mutex m_;
  std::vector<Emitted> events_;
};

struct LogLine {
  std::string level, target, message;
  // Defaulted equality lets whole vectors of lines be compared, and operator<< below prints them
  // in log form on a mismatch.
  bool operator==(const LogLine&) const = default;
};
std::ostream& operator<<(std::ostream& os, const LogLine& l) {
  return os << l.level << " " << l.target << "] " << l.message;
}
// Every line the task logs carries this target, which logs() reads from the second field of a
// line.
LogLine info_line(std::string m) { return {"INFO", "korimbel_lib::discovery", std::move(m)}; }
LogLine error_line(std::string m) { return {"ERROR", "korimbel_lib::discovery", std::move(m)}; }

// Lists are compared through their JSON, one string each, covering what the page sees and readable
// on a mismatch.
std::string list_json(const std::vector<Peer>& peers) {
  std::string out;
  peers_to_json(out, peers);
  return out;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  AppState state;
  // Members are built in declaration order, so state exists before the emitter that holds a
  // reference to it and outlives it.
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>(state);
  // Shared so that the test can still read what the daemon recorded after the task has dropped its
  // handle.
  std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
  std::optional<std::string> create_error, build_error;
  // The default host text "PC" makes the task's own instance "Korimbel-PC", which is OWN.
  std::optional<std::string> host_text = std::string("PC");
  struct BuildCall {
    std::string type, instance, host;
    std::size_t addresses = 0, txt = 0;
    std::uint16_t port = 0;
  };
  std::vector<BuildCall> build_calls;
  std::ostringstream log_text;
  std::string captured_stderr;

  void SetUp() override {
    // Every test starts the logger afresh at info level into log_text, without colour codes, so
    // logs() can parse plain lines.
    logging::init("info", logging::ColorStyle::never,
                  std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text));
  }

  DiscoveryOps ops() {
    DiscoveryOps o;
    // Each call hands out the same fixture daemon; create_error makes the first step fail instead.
    o.create_daemon = [this]() -> mdns::Result<std::shared_ptr<mdns::Daemon>> {
      if (create_error) return mdns::Error{*create_error};
      return std::shared_ptr<mdns::Daemon>(daemon);
    };
    o.make_service_info = [this](std::string type, std::string instance, std::string host,
                                 std::vector<asio::ip::address> addrs, std::uint16_t port,
                                 std::vector<std::pair<std::string, std::string>> txt)
        -> mdns::Result<mdns::ServiceInfo> {
      // Only the counts of addresses and TXT pairs are kept, since the tests check how many the
      // task passes, not which.
      build_calls.push_back({type, instance, host, addrs.size(), txt.size(), port});
      if (build_error) return mdns::Error{*build_error};
      mdns::ServiceInfo info;
      info.type = type;
      info.instance = instance;
      info.host = host;
      info.addresses = addrs;
      info.port = port;
      info.txt = txt;
      return info;
    };
    // An empty optional stands for a host name that cannot be read, which makes the task use its
    // fallback.
    o.read_host_text = [this] { return host_text; };
    return o;
  }

  // Runs the task on its own thread until it ends by itself; a task that has not ended within
  // the bound fails the whole run rather than hang it.
  void run_task() {
    asio::io_context ctx;
    // The completion handler sets the promise whether the task returned or threw, since the
    // exception is ignored.
    std::promise<void> done;
    auto ended = done.get_future();
    // Capture starts before the task does, so all it writes to stderr, such as the poisoned-lock
    // text, is kept.
    testing::internal::CaptureStderr();
    asio::co_spawn(ctx, run_discovery(state, emitter, ops()),
                   [&](std::exception_ptr) { done.set_value(); });
    std::thread worker([&] { ctx.run(); });
    // The test aborts instead of failing, because a worker that never returns would make join()
    // hang the whole run.
    if (ended.wait_for(5s) != std::future_status::ready) {
      std::cerr << "discovery task did not end within 5 s\n";
      std::abort();
    }
    // A task that ended early leaves the script's sender waiting; release it so the context
    // runs out of work.
    asio::post(ctx, [this] {
      for (auto& ch : daemon->channels) ch->cancel();
    });
    worker.join();
    // A channel belongs to the context it was made on: it must go before the context does.
    daemon->channels.clear();
    captured_stderr = testing::internal::GetCapturedStderr();
  }

  std::vector<LogLine> logs() {
    // A line reads "[first-token LEVEL target] message", with the level padded by spaces. Any line
    // that does not match fails the test, so a message whose raw newline split it in two would be
    // caught here.
    static const std::regex line_re(R"(^\[\S+ (\w+) +(\S+)\] (.*)$)");
    std::vector<LogLine> out;
    std::istringstream in(log_text.str());
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (std::regex_match(line, m, line_re)) out.push_back({m[1], m[2], m[3]});
      else ADD_FAILURE() << "malformed log line: " << line;
    }
    return out;
  }
};

// ---- event handling ------------------------------------------------------------------------

struct EventCase {
  // Used as the test name, so it must be a valid gtest name.
  std::string name;
  std::vector<mdns::BrowseEvent> script;
  // The list once the script has run out and the task has ended.
  std::vector<Peer> peers_after;
  // In the order emitted; payloads are the JSON the page receives.
  std::vector<std::pair<std::string, std::string>> emitted;  // event, payload
  // What the task logs after its registration line, which every case shares.
  std::vector<LogLine> logs_after_registration;
};

// The name is the host as resolved, minus the trailing dot.
Peer peer(std::string id, std::string name, std::string ip, std::uint16_t port = 15201) {
  return {std::move(id), std::move(name), std::move(ip), port};
}

// P2 starts with the own instance name and adds "2", so it checks that skipping the own service
// needs an exact match, not a prefix.
const std::string P2 = "Korimbel-PC2._korimbel._tcp.local.";
const std::string Q = "Korimbel-Q._korimbel._tcp.local.";
const std::string R = "Korimbel-R._korimbel._tcp.local.";
const std::string S = "Korimbel-S._korimbel._tcp.local.";
const std::string T = "Korimbel-T._korimbel._tcp.local.";

// Each case runs its script through a fresh task and checks the list, the emitted events and the
// log.
std::vector<EventCase> event_cases() {
  return {
      {"OwnServiceSkipped",
       {resolved(OWN, "PC.local.", {make_address("10.0.0.5")})},
       {},
       {},
       {info_line(std::string("mDNS resolved: ") + OWN + " addrs={10.0.0.5}"),
        info_line("mDNS: skipping own service")}},
      {"PeerNamedLikeOwnWithSuffixListed",
       {resolved(P2, "PC2.local.", {make_address("10.0.0.6")})},
       {peer(P2, "PC2.local", "10.0.0.6")},
       {{"peer-discovered", to_json(peer(P2, "PC2.local", "10.0.0.6"))}},
       {info_line("mDNS resolved: " + P2 + " addrs={10.0.0.6}"),
        info_line("Discovered peer: PC2.local @ 10.0.0.6:15201")}},
      {"OnlyIpv6Dropped",
       {resolved(Q, "Q.local.", {v6_scoped("fe80::1", 3), make_address("2001:db8::0:1")})},
       {},
       {},
       {info_line("mDNS resolved: " + Q + " addrs={fe80::1, 2001:db8::1}")}},
      {"NoAddressDropped",
       {resolved(Q, "Q.local.", {})},
       {},
       {},
       {info_line("mDNS resolved: " + Q + " addrs={}")}},
      {"FirstIpv4TakenPastIpv6",
       {resolved(Q, "Q.local.",
                 {make_address("fe80::2"), make_address("192.168.1.20"),
                  make_address("10.1.1.1")},
                 4000)},
       {peer(Q, "Q.local", "192.168.1.20", 4000)},
       {{"peer-discovered", to_json(peer(Q, "Q.local", "192.168.1.20", 4000))}},
       {info_line("mDNS resolved: " + Q + " addrs={fe80::2, 192.168.1.20, 10.1.1.1}"),
        info_line("Discovered peer: Q.local @ 192.168.1.20:4000")}},
      {"AllTrailingDotsStripped",
       {resolved(Q, "PC-2.local..", {make_address("10.0.0.7")}),
        resolved(P2, "...", {make_address("10.0.0.8")})},
       {peer(Q, "PC-2.local", "10.0.0.7"), peer(P2, "", "10.0.0.8")},
       {{"peer-discovered", to_json(peer(Q, "PC-2.local", "10.0.0.7"))},
        {"peer-discovered", to_json(peer(P2, "", "10.0.0.8"))}},
       {info_line("mDNS resolved: " + Q + " addrs={10.0.0.7}"),
        info_line("Discovered peer: PC-2.local @ 10.0.0.7:15201"),
        info_line("mDNS resolved: " + P2 + " addrs={10.0.0.8}"), info_line("Discovered peer:  @ 10.0.0.8:15201")}},
      {"ReResolvedPeerReplacedAtEnd",
       {resolved(Q, "Q.local.", {make_address("10.0.0.1")}),
        resolved(P2, "PC2.local.", {make_address("10.0.0.2")}),
        resolved(Q, "Q.local.", {make_address("10.0.0.9")}, 16000)},
       {peer(P2, "PC2.local", "10.0.0.2"), peer(Q, "Q.local", "10.0.0.9", 16000)},
       {{"peer-discovered", to_json(peer(Q, "Q.local", "10.0.0.1"))},
        {"peer-discovered", to_json(peer(P2, "PC2.local", "10.0.0.2"))},
        {"peer-discovered", to_json(peer(Q, "Q.local", "10.0.0.9", 16000))}},
       {info_line("mDNS resolved: " + Q + " addrs={10.0.0.1}"),
        info_line("Discovered peer: Q.local @ 10.0.0.1:15201"),
        info_line("mDNS resolved: " + P2 + " addrs={10.0.0.2}"),
        info_line("Discovered peer: PC2.local @ 10.0.0.2:15201"),
        info_line("mDNS resolved: " + Q + " addrs={10.0.0.9}"),
        info_line("Discovered peer: Q.local @ 10.0.0.9:16000")}},
      {"RemovalKeepsOthersInOrder",
       {resolved(Q, "Q.local.", {make_address("10.0.0.1")}),
        resolved(P2, "PC2.local.", {make_address("10.0.0.2")}), removed(Q)},
       {peer(P2, "PC2.local", "10.0.0.2")},
       {{"peer-discovered", to_json(peer(Q, "Q.local", "10.0.0.1"))},
        {"peer-discovered", to_json(peer(P2, "PC2.local", "10.0.0.2"))},
        {"peer-removed", json_string(Q)}},
       {info_line("mDNS resolved: " + Q + " addrs={10.0.0.1}"),
        info_line("Discovered peer: Q.local @ 10.0.0.1:15201"),
        info_line("mDNS resolved: " + P2 + " addrs={10.0.0.2}"),
        info_line("Discovered peer: PC2.local @ 10.0.0.2:15201"), info_line("Peer removed: " + Q)}},
      {"RemovalOfUnknownOrOwnIdStillEmitted",
       {removed("Korimbel-Nobody._korimbel._tcp.local."), removed(OWN)},
       {},
       {{"peer-removed", json_string("Korimbel-Nobody._korimbel._tcp.local.")},
        {"peer-removed", json_string(OWN)}},
       {info_line("Peer removed: Korimbel-Nobody._korimbel._tcp.local."),
        info_line(std::string("Peer removed: ") + OWN)}},
      // Names are bytes on the wire: what is not UTF-8 becomes U+FFFD in the list, the events and
      // the log, the same way on resolution and removal so that the ids still match.
      {"NamesThatAreNotUtf8BecomeText",
       {resolved("Korimbel-PC\xff._korimbel._tcp.local.", "PC\xff.local.",
                 {make_address("10.0.0.3")}),
        removed("Korimbel-PC\xff._korimbel._tcp.local.")},
       {},
       {{"peer-discovered", to_json(peer("Korimbel-PC\uFFFD._korimbel._tcp.local.",
                                         "PC\uFFFD.local", "10.0.0.3"))},
        {"peer-removed", json_string("Korimbel-PC\uFFFD._korimbel._tcp.local.")}},
       {info_line("mDNS resolved: Korimbel-PC\uFFFD._korimbel._tcp.local. addrs={10.0.0.3}"),
        info_line("Discovered peer: PC\uFFFD.local @ 10.0.0.3:15201"),
        info_line("Peer removed: Korimbel-PC\uFFFD._korimbel._tcp.local.")}},
      // A host may name itself so that its name reads as a record of its own: the list and the
      // page keep the name as it came (the page shows it as text), the log escapes it.
      {"ControlCharactersInNamesEscapedInTheLogOnly",
       {resolved("x\n[2026-01-01T00:00:00Z ERROR korimbel_lib] forged._korimbel._tcp.local.",
                 "evil\x1b[2J.local.", {make_address("10.0.0.4")})},
       {peer("x\n[2026-01-01T00:00:00Z ERROR korimbel_lib] forged._korimbel._tcp.local.",
             "evil\x1b[2J.local", "10.0.0.4")},
       {{"peer-discovered",
         to_json(peer("x\n[2026-01-01T00:00:00Z ERROR korimbel_lib] forged._korimbel._tcp.local.",
                      "evil\x1b[2J.local", "10.0.0.4"))}},
       {info_line("mDNS resolved: x\\n[2026-01-01T00:00:00Z ERROR korimbel_lib] "
                  "forged._korimbel._tcp.local. addrs={10.0.0.4}"),
        info_line("Discovered peer: evil\\x1b[2J.local @ 10.0.0.4:15201")}},
      // After dropped events the engine tells what stands resolved: what the list lacks is added
      // and what it holds beyond is removed, each as its own event would have done; what it
      // already holds as told stays where it is, unannounced.
      {"SnapshotAddsWhatIsMissingAndRemovesWhatIsGone",
       {resolved(Q, "Q.local.", {make_address("10.0.0.1")}),
        resolved(P2, "PC2.local.", {make_address("10.0.0.2")}),
        resolved(R, "R.local.", {make_address("10.0.0.3")}),
        snapshot({service(OWN, "PC.local.", {make_address("10.0.0.5")}),
                  service(S, "S.local.", {make_address("10.0.0.4")}),
                  service(P2, "PC2.local.", {make_address("10.0.0.2")}),
                  service(T, "T.local.", {make_address("2001:db8::7")})})},
       {peer(P2, "PC2.local", "10.0.0.2"), peer(S, "S.local", "10.0.0.4")},
       {{"peer-discovered", to_json(peer(Q, "Q.local", "10.0.0.1"))},
        {"peer-discovered", to_json(peer(P2, "PC2.local", "10.0.0.2"))},
        {"peer-discovered", to_json(peer(R, "R.local", "10.0.0.3"))},
        {"peer-removed", json_string(Q)},
        {"peer-removed", json_string(R)},
        {"peer-discovered", to_json(peer(S, "S.local", "10.0.0.4"))}},
       {info_line("mDNS resolved: " + Q + " addrs={10.0.0.1}"),
        info_line("Discovered peer: Q.local @ 10.0.0.1:15201"),
        info_line("mDNS resolved: " + P2 + " addrs={10.0.0.2}"),
        info_line("Discovered peer: PC2.local @ 10.0.0.2:15201"),
        info_line("mDNS resolved: " + R + " addrs={10.0.0.3}"),
        info_line("Discovered peer: R.local @ 10.0.0.3:15201"),
        info_line("Peer removed: " + Q), info_line("Peer removed: " + R),
        info_line("mDNS resolved: " + S + " addrs={10.0.0.4}"),
        info_line("Discovered peer: S.local @ 10.0.0.4:15201")}},
      {"SnapshotReplacesAChangedPeer",
       {resolved(Q, "Q.local.", {make_address("10.0.0.1")}),
        resolved(P2, "PC2.local.", {make_address("10.0.0.2")}),
        snapshot({service(Q, "Q.local.", {make_address("10.0.0.9")}),
                  service(P2, "PC2.local.", {make_address("10.0.0.2")})})},
       {peer(P2, "PC2.local", "10.0.0.2"), peer(Q, "Q.local", "10.0.0.9")},
       {{"peer-discovered", to_json(peer(Q, "Q.local", "10.0.0.1"))},
        {"peer-discovered", to_json(peer(P2, "PC2.local", "10.0.0.2"))},
        {"peer-discovered", to_json(peer(Q, "Q.local", "10.0.0.9"))}},
       {info_line("mDNS resolved: " + Q + " addrs={10.0.0.1}"),
        info_line("Discovered peer: Q.local @ 10.0.0.1:15201"),
        info_line("mDNS resolved: " + P2 + " addrs={10.0.0.2}"),
        info_line("Discovered peer: PC2.local @ 10.0.0.2:15201"),
        info_line("mDNS resolved: " + Q + " addrs={10.0.0.9}"),
        info_line("Discovered peer: Q.local @ 10.0.0.9:15201")}},
      {"OtherEventsDroppedUnlogged",
       {mdns::SearchStarted{SERVICE_TYPE}, mdns::ServiceFound{SERVICE_TYPE, Q},
        mdns::SearchStopped{SERVICE_TYPE}},
       {},
       {},
       {}},
  };
}

void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

class DiscoveryEvents : public DiscoveryTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(DiscoveryEvents, ListEventsAndLog) {
  const auto& c = GetParam();
  daemon->script = c.script;
  run_task();

  // The list is read after the task has ended, once no later event can change it.
  EXPECT_EQ(list_json(*state.peers.lock()), list_json(c.peers_after));

  auto emitted = emitter->events();
  // Sizes are asserted first so that the loop never indexes past either vector.
  ASSERT_EQ(emitted.size(), c.emitted.size());
  for (std::size_t i = 0; i < emitted.size(); ++i) {
    EXPECT_EQ(emitted[i].event, c.emitted[i].first) << i;
    EXPECT_EQ(emitted[i].payload, c.emitted[i].second) << i;
    // The page may read the list the moment an event arrives: the change must already stand.
    const auto& then = emitted[i].peers_then;
    // A discovered peer stands at the end of the list by the time its event is emitted, including
    // one that replaced an earlier entry with the same id.
    if (emitted[i].event == "peer-discovered") {
      ASSERT_FALSE(then.empty());
      EXPECT_EQ(to_json(then.back()), emitted[i].payload);
    } else {
      // The payload of a removal is the id as a JSON string, so each listed id is encoded the same
      // way for comparison.
      for (const auto& p : then) EXPECT_NE(json_string(p.id), emitted[i].payload);
    }
  }

  // The task logs its registration first in every case, under the instance "Korimbel-PC".
  std::vector<LogLine> expected = {info_line("mDNS: registered as 'Korimbel-PC'")};
  expected.insert(expected.end(), c.logs_after_registration.begin(),
                  c.logs_after_registration.end());
  EXPECT_EQ(logs(), expected);
  // Nothing reaches stderr on these paths; only a poisoned lock writes there.
  EXPECT_EQ(captured_stderr, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, DiscoveryEvents, ::testing::ValuesIn(event_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- start-up: the service record and the failing library steps ----------------------------

TEST_F(DiscoveryTest, RegistersTheServiceRecordOnceThenBrowsesItsType) {
  // The instance is "Korimbel-" plus the host text, and the host is the text plus ".local.".
  host_text = "DESKTOP-7Q2";
  run_task();
  ASSERT_EQ(build_calls.size(), 1u);
  EXPECT_EQ(build_calls[0].type, "_korimbel._tcp.local.");
  EXPECT_EQ(build_calls[0].instance, "Korimbel-DESKTOP-7Q2");
  EXPECT_EQ(build_calls[0].host, "DESKTOP-7Q2.local.");
  EXPECT_EQ(build_calls[0].port, 15201);
  // No addresses and no TXT pairs are passed to the builder.
  EXPECT_EQ(build_calls[0].addresses, 0u);
  EXPECT_EQ(build_calls[0].txt, 0u);
  ASSERT_EQ(daemon->registered.size(), 1u);
  EXPECT_TRUE(daemon->registered[0].addr_auto);
  // One browse, for the task's own service type.
  EXPECT_EQ(daemon->browsed, std::vector<std::string>{"_korimbel._tcp.local."});
}

TEST_F(DiscoveryTest, UnreadableHostNameFallsBackAndStillSkipsOwnService) {
  // With no host text the fallback name "Korimbel-Device" is used for both the instance and the
  // host, and skipping the own service must use it too.
  host_text.reset();
  const std::string own = "Korimbel-Korimbel-Device._korimbel._tcp.local.";
  daemon->script = {resolved(own, "Korimbel-Device.local.", {make_address("10.0.0.5")})};
  run_task();
  ASSERT_EQ(build_calls.size(), 1u);
  EXPECT_EQ(build_calls[0].instance, "Korimbel-Korimbel-Device");
  EXPECT_EQ(build_calls[0].host, "Korimbel-Device.local.");
  // The own service is skipped, so nothing is emitted and its skip is the last line logged.
  EXPECT_TRUE(emitter->events().empty());
  EXPECT_EQ(logs().back(), info_line("mDNS: skipping own service"));
}

// Linux allows host names of 64 bytes; "Korimbel-" and such a name do not fit one DNS label.
// The copy must still announce itself (under the shortened name, logged) and list the others.
TEST_F(DiscoveryTest, LongHostNameIsShortenedToOneLabelAndDiscoveryGoesOn) {
  // 61 bytes; after "Korimbel-" its é takes the 63rd and 64th, so the cut goes before it.
  const std::string host = "long-host-" + std::string(43, 'x') + "\xC3\xA9" + std::string(6, 'y');
  // 10 bytes of "long-host-", 43 x's, 2 bytes of é and 6 y's make 61.
  ASSERT_EQ(host.size(), 61u);
  host_text = host;
  // 9 bytes of "Korimbel-" plus 10 plus 43 make 62; the é after them would end at 64, so it goes
  // with everything after it.
  const std::string instance = "Korimbel-long-host-" + std::string(43, 'x');
  ASSERT_EQ(instance.size(), 62u);
  const std::string own = instance + "._korimbel._tcp.local.";
  daemon->script = {resolved(own, host + ".local.", {make_address("10.0.0.5")}),
                    resolved(Q, "Q.local.", {make_address("10.0.0.1")})};
  run_task();
  ASSERT_EQ(build_calls.size(), 1u);
  EXPECT_EQ(build_calls[0].instance, instance);
  // The host label is checked on its own: 61 bytes stay below the 63-byte limit, so the host is
  // not cut.
  EXPECT_EQ(build_calls[0].host, host + ".local.");  // 61 bytes fit a label as they are
  ASSERT_EQ(daemon->registered.size(), 1u);
  EXPECT_EQ(daemon->browsed.size(), 1u);
  // Only Q is listed; the own service under the shortened name is still recognised and skipped.
  EXPECT_EQ(list_json(*state.peers.lock()), list_json({peer(Q, "Q.local", "10.0.0.1")}));
  auto lines = logs();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], info_line("mDNS: instance name 'Korimbel-" + host +
                                "' is longer than 63 bytes; shortened to '" + instance + "'"));
  // The shortened name is the one registered and logged.
  EXPECT_EQ(lines[1], info_line("mDNS: registered as '" + instance + "'"));
  EXPECT_EQ(lines[3], info_line("mDNS: skipping own service"));
}

TEST_F(DiscoveryTest, HostNameLabelOverOneLabelIsShortenedToo) {
  // The first label has 64 bytes and is cut to 63, ".lan" is kept and ".local." is appended; the
  // instance "Korimbel-" plus 64 h's is 73 bytes and is cut to 9 plus 54.
  host_text = std::string(64, 'h') + ".lan";  // the longest name Linux allows, then a domain
  run_task();
  ASSERT_EQ(build_calls.size(), 1u);
  EXPECT_EQ(build_calls[0].host, std::string(63, 'h') + ".lan.local.");
  EXPECT_EQ(build_calls[0].instance, "Korimbel-" + std::string(54, 'h'));
  auto lines = logs();
  // Three lines and no more, the second being the host label notice: no peers are scripted.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], info_line("mDNS: host name label '" + std::string(64, 'h') +
                                "' is longer than 63 bytes; shortened to '" + std::string(63, 'h') +
                                "'"));
  EXPECT_EQ(daemon->registered.size(), 1u);
}

TEST(FitDnsLabel, CutsAt63BytesBetweenCharacters) {
  const std::string a61(61, 'a'), a62(62, 'a'), a63(63, 'a');
  const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", grin = "\xF0\x9F\x98\x80";
  // Each pair is an input and the longest prefix of at most 63 bytes that ends between characters.
  // For a62 + euro, 62 + 3 = 65, and stopping at 63 or 64 would split the euro, so the cut falls
  // at 62. The last input is 32 + 8 × 4 = 64 bytes, so one grin goes and 60 remain.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"Korimbel-PC", "Korimbel-PC"},
      {a63, a63},                                  // exactly one label
      {a63 + "b", a63},                            // one byte over
      {"Korimbel-" + std::string(60, 'h'), "Korimbel-" + std::string(54, 'h')},
      {a61 + e_acute, a61 + e_acute},              // a two-byte character ending at 63
      {a62 + e_acute, a62},                        // ... that would end at 64: left out whole
      {a61 + euro, a61},                           // three bytes, cut after the first
      {a62 + euro, a62},                           // ... after the second
      {std::string(59, 'a') + grin, std::string(59, 'a') + grin},  // four bytes ending at 63
      {a61 + grin, a61},                           // four bytes across the limit
      {std::string(21, 'a') + euro + std::string(21, 'b') + euro, std::string(21, 'a') + euro +
                                                                    std::string(21, 'b') + euro},
      {std::string(32, 'x') + grin + grin + grin + grin + grin + grin + grin + grin,
       std::string(32, 'x') + grin + grin + grin + grin + grin + grin + grin},  // 60 bytes
  };
  for (const auto& [in, out] : cases) {
    std::string got = fit_dns_label(in);
    EXPECT_EQ(got, out) << in.size() << "-byte input";
    EXPECT_LE(got.size(), 63u);
    // Every result must stay valid UTF-8, which a cut inside a character would break.
    EXPECT_TRUE(is_valid_utf8(got));
  }
}

// Which library step fails with which text, all the task logs before it ends, and whether it goes
// on to register, browse and list Q.
struct FailureCase {
  std::string name;
  std::optional<std::string> create_error, build_error, register_error, browse_error;
  std::vector<LogLine> logged;  // everything the task logs before it ends
  bool registers, browses, lists_peers;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class DiscoveryFailures : public DiscoveryTest,
                          public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DiscoveryFailures, LoggedWithTheLibraryTextAndTheTaskEndsOrGoesOn) {
  const auto& c = GetParam();
  create_error = c.create_error;
  build_error = c.build_error;
  daemon->register_error = c.register_error;
  daemon->browse_error = c.browse_error;
  // One resolvable peer in the script shows whether the task went on to handle events after the
  // failing step.
  daemon->script = {resolved(Q, "Q.local.", {make_address("10.0.0.1")})};
  run_task();  // returns only once the task has ended

  EXPECT_EQ(logs(), c.logged);
  EXPECT_EQ(daemon->registered.size(), c.registers ? 1u : 0u);
  EXPECT_EQ(daemon->browsed.size(), c.browses ? 1u : 0u);
  EXPECT_EQ(state.peers.lock()->size(), c.lists_peers ? 1u : 0u);
  EXPECT_EQ(emitter->events().size(), c.lists_peers ? 1u : 0u);
}

// Failing to create the daemon or to build the record ends the task before it registers. A failed
// registration is logged and browsing goes on. A failed browse ends the task after registering,
// with nothing listed.
INSTANTIATE_TEST_SUITE_P(
    Steps, DiscoveryFailures,
    ::testing::Values(
        FailureCase{"CreateDaemon", "no sockets", {}, {}, {},
                    {error_line("Failed to create mDNS daemon: no sockets")}, false, false, false},
        FailureCase{"BuildServiceInfo", {}, "label too long", {}, {},
                    {error_line("Failed to build mDNS service info: label too long")}, false, false,
                    false},
        FailureCase{"RegisterStillBrowses", {}, {}, "name conflict", {},
                    {error_line("Failed to register mDNS service: name conflict"),
                     info_line("mDNS resolved: " + Q + " addrs={10.0.0.1}"),
                     info_line("Discovered peer: Q.local @ 10.0.0.1:15201")},
                    true, true, true},
        FailureCase{"Browse", {}, {}, {}, "daemon stopped",
                    {info_line("mDNS: registered as 'Korimbel-PC'"),
                     error_line("Failed to browse mDNS: daemon stopped")},
                    true, true, false}),
    [](const auto& info) { return info.param.name; });

// ---- poisoned peers lock -------------------------------------------------------------------

struct PoisonCase {
  std::string name;
  mdns::BrowseEvent first;
  LogLine last_logged;
};

void PrintTo(const PoisonCase& c, std::ostream* os) { *os << c.name; }

class DiscoveryPoisoned : public DiscoveryTest,
                          public ::testing::WithParamInterface<PoisonCase> {};

TEST_P(DiscoveryPoisoned, EndsAtOnceWithoutEmittingOrTouchingTheList) {
  const auto& c = GetParam();
  state.peers.lock()->push_back(peer(Q, "Q.local", "10.0.0.1"));
  // Throwing while the guard is held releases it during unwinding, which leaves the lock poisoned;
  // is_poisoned below confirms that.
  try {
    auto g = state.peers.lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state.peers.is_poisoned());
  // Later events must not be handled: the task has ended.
  daemon->script = {c.first, resolved(P2, "PC2.local.", {make_address("10.0.0.2")}), removed(Q)};
  run_task();

  EXPECT_TRUE(emitter->events().empty());
  // Q still has its first address, although OnResolved brings a new one: the list is untouched.
  EXPECT_EQ(list_json(*state.peers.lock()), list_json({peer(Q, "Q.local", "10.0.0.1")}));
  // The last line is the one for the first event, so the task logs an event before it meets the
  // poisoned lock and ends.
  EXPECT_EQ(logs().back(), c.last_logged);
  // The poisoned-lock text goes to stderr, outside the logger that the fixture parses.
  EXPECT_NE(captured_stderr.find(POISONED_LOCK_TEXT), std::string::npos) << captured_stderr;
}

INSTANTIATE_TEST_SUITE_P(
    Events, DiscoveryPoisoned,
    ::testing::Values(
        PoisonCase{"OnResolved", resolved(Q, "Q.local.", {make_address("10.0.0.3")}),
                   info_line("Discovered peer: Q.local @ 10.0.0.3:15201")},
        PoisonCase{"OnRemoved", removed(Q), info_line("Peer removed: " + Q)}),
    [](const auto& info) { return info.param.name; });

// ---- through a flood: the real engine, the daemon's hand-out, the task ----------------------

// The engine on a simulated link, stepped by the test with an injected clock: its events go
// through the daemon's own hand-out into the task's channel, and the task runs only when the test
// lets it, as a task that falls behind a flood would.
class LinkDaemon final : public mdns::Daemon {
 public:
  // One outlet per browse id from the engine; the hand-out sends each browse's events into its
  // outlet's channel.
  std::map<int, mdns::Outlet> outlets;
  std::shared_ptr<mdns::BrowseChannel> channel;

  mdns::Result<mdns::Ok> register_service(const mdns::ServiceInfo&) override { return mdns::Ok{}; }
  mdns::Result<std::shared_ptr<mdns::BrowseChannel>> browse(
      const std::string&, asio::any_io_executor executor) override {
    // Buffered to the library's capacity, unlike FakeDaemon, so events pile up until the channel
    // is full while the task does not run.
    channel = std::make_shared<mdns::BrowseChannel>(executor, mdns::CHANNEL_CAPACITY);
    return channel;
  }
  void shutdown() override {}
};

class DiscoveryThroughAFlood : public DiscoveryTest, public mdns::testing::Link {
 protected:
  // The task's own context, run only through poll(), so the test decides when the task gets to
  // run.
  asio::io_context ctx;
  std::shared_ptr<LinkDaemon> link_daemon = std::make_shared<LinkDaemon>();
  std::vector<std::string> engine_warnings;
  bool ended = false;
  const std::string peer_id = "hostA._korimbel._tcp.local.";

  void SetUp() override {
    DiscoveryTest::SetUp();
    // Engine warnings are collected so that a test can check that the overflow was reported.
    mdns::set_log_handler([this](mdns::LogLevel level, const std::string& text) {
      if (level == mdns::LogLevel::Warn) engine_warnings.push_back(text);
    });
    auto o = ops();
    // Only the daemon is swapped; the builder and host text stay as the base fixture makes them.
    o.create_daemon = [this]() -> mdns::Result<std::shared_ptr<mdns::Daemon>> {
      return std::shared_ptr<mdns::Daemon>(link_daemon);
    };
    asio::co_spawn(ctx, run_discovery(state, emitter, std::move(o)),
                   [this](std::exception_ptr) { ended = true; });
    // poll() runs only handlers that are ready: the task registers, browses and then waits on the
    // empty channel.
    ctx.poll();  // registers and browses
    ASSERT_TRUE(link_daemon->channel);
    // Engine b browses the task's service type; its browse id ties the engine's events to the
    // task's channel.
    int id = b.engine.add_browse(mdns::testing::n(SERVICE_TYPE), now);
    link_daemon->outlets[id].channel = link_daemon->channel;
  }
  void TearDown() override {
    // Closing the channel ends the task's receive loop; run_for bounds the wait and the next line
    // checks that the task did end.
    link_daemon->channel->close();
    ctx.run_for(2s);
    EXPECT_TRUE(ended);
    // The handler captures this, so it is cleared before the fixture goes.
    mdns::set_log_handler({});
  }
  // One round of the daemon after every 100 ms of the link; the task runs between rounds only
  // while it keeps up.
  void step(mdns::Duration d, bool keeps_up) {
    for (auto end = now + d; now < end;) {
      // Every round hands the engine's pending events to the outlets; the callback gives the
      // hand-out the engine's current snapshot for a browse, which reaches the task once events
      // have been dropped.
      run_for(100ms, 10ms);
      mdns::hand_out(link_daemon->outlets, std::exchange(b.events, {}),
                     [this](int id) { return b.engine.snapshot(id); });
      if (keeps_up) ctx.poll();
    }
  }
  // The peer says goodbye and is gone, as a copy that quits: nothing of it answers any more.
  void peer_leaves() {
    a.engine.say_goodbye(now);
    deliver(a, b);
    // With the link down nothing more is exchanged, so the peer cannot be resolved again.
    link_up = false;
  }
  bool listed() {
    auto peers = *state.peers.lock();
    return std::any_of(peers.begin(), peers.end(), [&](const Peer& p) { return p.id == peer_id; });
  }
  std::size_t emitted(const std::string& event, const std::string& payload) {
    auto all = emitter->events();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Emitted& e) {
      return e.event == event && e.payload == payload;
    }));
  }
  bool overflow_logged() const {
    // Matches the engine's overflow warning by its exact text.
    return std::count(engine_warnings.begin(), engine_warnings.end(),
                      "mDNS: browse receiver is not keeping up; dropping events") > 0;
  }
};

TEST_F(DiscoveryThroughAFlood, PeerResolvedWhileTheTaskIsBehindIsListedOnceItCatchesUp) {
  step(2s, true);
  // 2000 names of ServiceFound events are flooded onto the link while the task does not run, so
  // the channel fills and later events are dropped.
  flood(b, "one", 2000, 250);  // a ServiceFound each: far more than the channel holds
  publish(a, "hostA");
  step(4s, false);  // announced and resolved while its event cannot get through
  ASSERT_TRUE(overflow_logged());
  // The resolution was among the dropped events, so the list still lacks the peer.
  ASSERT_FALSE(listed());
  step(1s, true);
  EXPECT_TRUE(listed());
  // After catching up the peer is announced once, not once for the snapshot and again for its own
  // event.
  EXPECT_EQ(emitted("peer-discovered", to_json(peer(peer_id, "hostA.local", "10.77.0.1"))), 1u);
  // Caught up, the task gets every event again: the peer's goodbye reaches the list.
  peer_leaves();
  step(3s, true);
  EXPECT_FALSE(listed());
}

TEST_F(DiscoveryThroughAFlood, PeerGoneWhileTheTaskIsBehindIsRemovedOnceItCatchesUp) {
  publish(a, "hostA");
  step(5s, true);
  ASSERT_TRUE(listed());
  flood(b, "one", 2000, 250);
  peer_leaves();
  step(4s, false);
  ASSERT_TRUE(overflow_logged());
  // The goodbye was dropped, so the peer stays listed until the task catches up.
  ASSERT_TRUE(listed());
  step(1s, true);
  EXPECT_FALSE(listed());
  // The snapshot no longer holds the peer, so it is removed with a single event.
  EXPECT_EQ(emitted("peer-removed", json_string(peer_id)), 1u);
}

// ---- helpers -------------------------------------------------------------------------------

TEST(RemovePeerById, RemovesEveryExactMatchAndKeepsTheOrder) {
  std::vector<Peer> peers = {peer("a", "", ""), peer("b", "", ""), peer("A", "", ""),
                             peer("a", "x", ""), peer("c", "", "")};
  // Ids match exactly: "A" stays, and "a" goes twice, whatever its name.
  remove_peer_by_id(peers, "a");
  std::vector<std::string> ids;
  for (const auto& p : peers) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "A", "c"}));
  // An id that is not listed leaves the list as it was.
  remove_peer_by_id(peers, "zz");
  EXPECT_EQ(peers.size(), 3u);
}

TEST(SanitizeUtf8, KeepsValidTextAndReplacesEachBrokenSequence) {
  // The three bytes that encode U+FFFD in UTF-8.
  const std::string R = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"DESKTOP-7Q2", "DESKTOP-7Q2"},
      {"M\xC3\xBCller-PC", "M\xC3\xBCller-PC"},        // u-umlaut stays as its two octets
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},        // four-octet character
      {"a\xFF" "b", "a" + R + "b"},                    // stray byte
      {"a\xC3", "a" + R},                              // cut off at the end
      {"\xE2\x82" "x", R + "x"},                       // cut off inside
      {"\xED\xA0\x80", R + R + R},                     // an encoded surrogate
      {"\xC0\x80", R + R},                             // overlong form
  };
  // An encoded surrogate gives one replacement per byte, and so does the overlong form.
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_utf8(in), out) << in;
}

TEST(ReadHostText, MatchesTheSystemHostName) {
  char buf[256] = {};
  // One byte is kept back so that the buffer stays terminated even if the name fills the rest.
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  auto text = read_host_text();
  // An empty host name reads as no host text at all; any other is returned as sanitize_utf8 makes
  // it.
  if (buf[0] == '\0') {
    EXPECT_FALSE(text.has_value());
  } else {
    EXPECT_EQ(text, sanitize_utf8(buf));
  }
}

}  // namespace
}  // namespace korimbel
