// The page's seven commands and the router that matches their names.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "invocation.hpp"
#include "result.hpp"

namespace korimbel {

// Answers immediate commands at once, hands each deferred one to a task of its own, and returns
// false for any other name (the invocation is then dropped unanswered; the bridge rejects the call).
bool command_router(Invocation invocation);
// The one-shot form: copies the invocation and routes the copy.
bool command_router_call_once(const Invocation& invocation);

// --- run_test -----------------------------------------------------------------------------------

// The task of one run_test invocation: reads the arguments, runs the test and answers once.
asio::awaitable<void> run_test_invoke(Invocation invocation);

// One complete test against `target_ip`:`target_port`: latency, upload, download, then the stored
// result; or the first failure's text.
asio::awaitable<Expected<TestResult>> run_test(std::shared_ptr<AppHandle> app, std::string target_ip,
                                               std::uint16_t target_port, std::string remote_name,
                                               std::uint64_t duration_secs);

// A new version-4 UUID from the system random source, lower-case and hyphenated.
std::string new_uuid_v4();
// The UTC time as RFC 3339 text: "+00:00", no fraction at a whole second, else 3, 6 or 9 digits.
std::string rfc3339_utc(std::int64_t seconds, std::uint32_t nanoseconds);
std::string rfc3339_utc_now();

// --- the other commands ---------------------------------------------------------------------------

Expected<std::vector<Peer>> get_peers(AppState& state);
// This computer's IPv4 address on its route towards the internet, or "127.0.0.1". Sends nothing.
std::string get_local_ip();

// The history commands' tasks.
asio::awaitable<void> get_history_invoke(Invocation invocation);
asio::awaitable<void> export_csv_invoke(Invocation invocation);
asio::awaitable<void> clear_history_invoke(Invocation invocation);

}  // namespace korimbel
