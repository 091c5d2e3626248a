// Multicast DNS / DNS-SD (RFC 6762, RFC 6763): a daemon with its own thread and sockets that
// registers services, browses service types and hands browse events to an awaiting task over a
// channel. It knows nothing of the program that uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/address.hpp>

namespace mdns {

// An error of the library, as a text.
struct Error {
  std::string text;
};

// Minimal value-or-error, so that the library stays free of the program's headers.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error e) : v_(std::move(e)) {}
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  T& operator*() { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

struct Ok {};

// Diagnostics (malformed packets, name conflicts, socket trouble) go to one settable handler.
enum class LogLevel { Debug, Info, Warn, Error };
using LogHandler = std::function<void(LogLevel level, const std::string& text)>;
// Replaces the handler for every daemon of the process; an empty handler silences the library.
void set_log_handler(LogHandler handler);

// A service to publish. Names are fully qualified with a trailing dot:
// type "_korimbel._tcp.local.", instance "Korimbel-PC", host "PC.local.".
struct ServiceInfo {
  std::string type;
  std::string instance;
  std::string host;
  std::vector<asio::ip::address> addresses;
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;
  bool addr_auto = false;
  // For tests only: every record of the service lives this many seconds instead of the usual
  // 120 s / 4500 s, so that the expiry of a vanished publisher can be watched in seconds. At least
  // `timing::TTL_MIN`; the program never sets it.
  std::optional<std::uint32_t> ttl_override;

  // instance + "." + type
  std::string fullname() const;
  // From now on the daemon publishes the addresses of the interfaces it answers on.
  void enable_addr_auto() { addr_auto = true; }
};

// Checks the names (type form, label lengths, host ending in ".local.") and builds the record.
Result<ServiceInfo> make_service_info(std::string type, std::string instance, std::string host,
                                      std::vector<asio::ip::address> addresses, std::uint16_t port,
                                      std::vector<std::pair<std::string, std::string>> txt);

struct ResolvedService {
  std::string fullname;
  std::string host;                          // as received, normally with a trailing dot
  std::vector<asio::ip::address> addresses;  // a set: no defined order, no duplicates
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;
};

struct SearchStarted { std::string type; };
struct ServiceFound { std::string type; std::string fullname; };
struct ServiceResolved { ResolvedService service; };
struct ServiceRemoved { std::string type; std::string fullname; };
struct SearchStopped { std::string type; };
// Sent to a receiver that fell so far behind that events for it were dropped, once it has taken
// every event sent before: each service of the search that stands resolved now, as its last
// ServiceResolved gave it. It stands for the dropped events: a service the receiver knows but
// that is missing here is gone, one whose values differ here has changed.
struct ServicesSnapshot { std::string type; std::vector<ResolvedService> services; };

using BrowseEvent = std::variant<SearchStarted, ServiceFound, ServiceResolved, ServiceRemoved,
                                 SearchStopped, ServicesSnapshot>;

// Receiving waits without holding a thread: `co_await rx->async_receive(asio::use_awaitable)`.
// When the channel is closed the receive fails with an error code (channel closed / cancelled).
using BrowseChannel = asio::experimental::concurrent_channel<void(std::error_code, BrowseEvent)>;

class Daemon {
 public:
  // Starts the daemon thread and its sockets (UDP 5353 on every multicast-capable, up,
  // non-loopback IPv4 interface, followed as interfaces come and go).
  static Result<std::shared_ptr<Daemon>> create();

  virtual ~Daemon() = default;
  // Probes, announces and from then on answers for the service.
  virtual Result<Ok> register_service(const ServiceInfo& info) = 0;
  // Browses a service type; events are delivered on a channel bound to `executor`.
  virtual Result<std::shared_ptr<BrowseChannel>> browse(const std::string& type,
                                                        asio::any_io_executor executor) = 0;
  // Sends goodbyes for registered services and stops the thread (tools and tests; the program
  // never calls it).
  virtual void shutdown() = 0;
};

}  // namespace mdns
