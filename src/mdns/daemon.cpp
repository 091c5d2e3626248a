// The daemon: one thread with an io_context, one UDP socket on 0.0.0.0:5353 shared with other
// stacks (SO_REUSEADDR/SO_REUSEPORT), group membership per interface, IP_PKTINFO for the arrival
// interface and IP_MULTICAST_IF per send. It feeds the engine and delivers its events to channels.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "mdns/delivery.hpp"
#include "mdns/engine.hpp"
#include "mdns/log.hpp"
#include "mdns/mdns.hpp"

namespace mdns {

namespace {

// Interfaces come and go (cables, Wi-Fi, VPNs); look again this often.
constexpr seconds INTERFACE_POLL{3};
// How long shutdown waits for the receivers to take the last events before closing the channels.
constexpr milliseconds CHANNEL_DRAIN_LIMIT{1000};
// How often a receiver that fell behind is looked at until it has caught up.
constexpr milliseconds CATCH_UP_POLL{50};
// A floor under timer waits, so that a deadline in the past cannot make the loop spin.
constexpr milliseconds MIN_TIMER_WAIT{5};
constexpr std::size_t RECEIVE_BUFFER = 9000;  // §17: the largest mDNS datagram

std::string errno_text() { return std::strerror(errno); }

std::vector<Interface> scan_interfaces() {
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST) ||
        (i->ifa_flags & IFF_LOOPBACK) || i->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    int index = static_cast<int>(if_nametoindex(i->ifa_name));
    if (index == 0) continue;
    bool known = false;
    for (const auto& o : out) known = known || o.index == index;
    if (known) continue;  // one IPv4 address per link
    Interface iface;
    iface.index = index;
    iface.name = i->ifa_name;
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    iface.address = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    if (i->ifa_netmask) {
      auto* mask = reinterpret_cast<sockaddr_in*>(i->ifa_netmask);
      iface.netmask = asio::ip::address_v4(ntohl(mask->sin_addr.s_addr));
    }
    out.push_back(iface);
  }
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6 || !(i->ifa_flags & IFF_UP)) continue;
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    asio::ip::address_v6 a(b);
    // Link-local addresses need a scope that a DNS record cannot carry.
    if (a.is_link_local() || a.is_loopback()) continue;
    for (auto& o : out) {
      if (o.name == i->ifa_name) o.v6.push_back(a);
    }
  }
  freeifaddrs(list);
  return out;
}

struct State : std::enable_shared_from_this<State> {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::ip::udp::socket socket{io};
  asio::steady_timer timer{io};
  asio::steady_timer iface_timer{io};
  std::vector<std::pair<int, BrowseEvent>> events;
  Engine engine{std::random_device{}(), [this](int id, BrowseEvent ev) {
                  events.emplace_back(id, std::move(ev));
                }};
  // Held weakly: once the receiver lets its end go, events for it are dropped instead of queueing
  // for ever in a channel that nobody reads.
  std::map<int, Outlet> channels;
  std::set<int> joined;
  std::thread thread;
  std::mutex stop_mutex;
  bool stopped = false;

  Result<Ok> open_socket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error{"cannot open a UDP socket: " + errno_text()};
    int one = 1, ttl = 255, zero = 0;
    unsigned char loop = 1, mttl = 255;
    bool ok = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
              setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0 &&
              setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) == 0 &&
              setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0 &&
              setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &mttl, sizeof mttl) == 0 &&
              setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0;
    // Only the group on the interfaces joined here, not every group some other socket joined.
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    if (!ok) {
      std::string why = errno_text();
      ::close(fd);
      return Error{"cannot set up the mDNS socket: " + why};
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(MDNS_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::string why = errno_text();
      ::close(fd);
      return Error{"cannot bind UDP port 5353: " + why};
    }
    std::error_code ec;
    socket.assign(asio::ip::udp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return Error{"cannot use the mDNS socket: " + ec.message()};
    }
    return Ok{};
  }

  void membership(int ifindex, bool join) {
    ip_mreqn req{};
    req.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
    req.imr_ifindex = ifindex;
    int opt = join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP;
    if (setsockopt(socket.native_handle(), IPPROTO_IP, opt, &req, sizeof req) != 0 && join &&
        errno != EADDRINUSE) {
      detail::log(LogLevel::Warn, "mDNS: cannot join 224.0.0.251 on interface " +
                                      std::to_string(ifindex) + ": " + errno_text());
    }
  }

  void refresh_interfaces() {
    auto now_ifaces = scan_interfaces();
    std::set<int> wanted;
    for (const auto& i : now_ifaces) wanted.insert(i.index);
    for (int idx : wanted) {
      if (!joined.count(idx)) {
        membership(idx, true);
        const Interface* found = nullptr;
        for (const auto& i : now_ifaces) found = i.index == idx ? &i : found;
        detail::log(LogLevel::Debug, "mDNS: using interface " + found->name + " (" +
                                         found->address.to_string() + ")");
      }
    }
    for (int idx : joined) {
      if (!wanted.count(idx)) membership(idx, false);
    }
    joined = wanted;
    engine.set_interfaces(std::move(now_ifaces), Clock::now());
  }

  void poll_interfaces() {
    iface_timer.expires_after(INTERFACE_POLL);
    iface_timer.async_wait([self = shared_from_this()](std::error_code ec) {
      if (ec) return;
      self->refresh_interfaces();
      self->flush();
      self->poll_interfaces();
    });
  }

  void send(const Datagram& d) {
    int fd = socket.native_handle();
    if (d.to.address().is_multicast()) {
      ip_mreqn req{};
      req.imr_ifindex = d.ifindex;
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(d.to.port());
    to.sin_addr.s_addr = htonl(d.to.address().to_v4().to_uint());
    if (::sendto(fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to) < 0) {
      detail::log(LogLevel::Debug, "mDNS: send to " + d.to.address().to_string() + " failed: " +
                                       errno_text());
    }
  }

  // Sends what the engine produced, hands out its events and sets the timer to its next need.
  void flush() {
    for (const auto& d : engine.take_outgoing()) {
      if (d.to.address().is_v4()) send(d);
    }
    auto round = hand_out(channels, std::exchange(events, {}),
                          [this](int id) { return engine.snapshot(id); });
    // Stopping a search reports SearchStopped, for a receiver that is gone: it is dropped.
    for (int id : round.closed) engine.stop_browse(id);
    events.clear();
    auto next = engine.next_wakeup();
    TimePoint now = Clock::now();
    TimePoint at = next ? std::max(*next, now + MIN_TIMER_WAIT) : now + INTERFACE_POLL;
    // Nothing on the daemon's side marks the moment a receiver catches up: look again soon.
    if (round.behind) at = std::min(at, now + CATCH_UP_POLL);
    if (timer.expiry() != at) {
      timer.expires_at(at);
      timer.async_wait([self = shared_from_this()](std::error_code ec) {
        if (ec) return;
        self->engine.tick(Clock::now());
        self->flush();
      });
    }
  }

  void receive() {
    socket.async_wait(asio::ip::udp::socket::wait_read,
                      [self = shared_from_this()](std::error_code ec) {
                        if (ec) return;
                        self->read_all();
                        self->flush();
                        self->receive();
                      });
  }

  void read_all() {
    std::vector<std::uint8_t> buf(RECEIVE_BUFFER);
    for (int n = 0; n < 64; ++n) {
      sockaddr_in from{};
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char control[256];
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t got = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
      if (got < 0) return;
      if (msg.msg_flags & MSG_TRUNC) continue;  // larger than any mDNS datagram may be
      int ifindex = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          ifindex = info.ipi_ifindex;
        }
      }
      asio::ip::udp::endpoint source(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)),
                                     ntohs(from.sin_port));
      engine.on_datagram(std::span(buf.data(), static_cast<std::size_t>(got)), ifindex, source,
                         Clock::now());
    }
  }
};

class DaemonImpl final : public Daemon {
 public:
  explicit DaemonImpl(std::shared_ptr<State> s) : s_(std::move(s)) {}

  Result<Ok> register_service(const ServiceInfo& info) override {
    auto checked = make_service_info(info.type, info.instance, info.host, info.addresses, info.port,
                                     info.txt);
    if (!checked) return checked.error();
    checked->addr_auto = info.addr_auto;
    if (info.ttl_override && *info.ttl_override < timing::TTL_MIN) {
      return Error{"record lifetime of " + std::to_string(*info.ttl_override) +
                   " s is too short: at least " + std::to_string(timing::TTL_MIN) + " s"};
    }
    checked->ttl_override = info.ttl_override;
    // The check and the post under one lock, so that shutdown's job cannot slip in between.
    std::lock_guard lock(s_->stop_mutex);
    if (s_->stopped) return Error{"the mDNS daemon has been shut down"};
    asio::post(s_->io, [s = s_, info = std::move(*checked)] {
      s->engine.add_service(info, Clock::now());
      s->flush();
    });
    return Ok{};
  }

  Result<std::shared_ptr<BrowseChannel>> browse(const std::string& type,
                                                asio::any_io_executor executor) override {
    auto name = wire::name_from_text(type);
    if (!name || name->size() < 3 || name->back() != "local") {
      return Error{"invalid service type '" + type + "'"};
    }
    // Check and post under one lock: a browse job queued after shutdown's would never run and
    // its channel would never be closed.
    std::lock_guard lock(s_->stop_mutex);
    if (s_->stopped) return Error{"the mDNS daemon has been shut down"};
    auto channel = std::make_shared<BrowseChannel>(executor, CHANNEL_CAPACITY);
    asio::post(s_->io, [s = s_, channel, name = *name] {
      int id = s->engine.add_browse(name, Clock::now());
      Outlet outlet;
      outlet.channel = channel;
      s->channels.emplace(id, std::move(outlet));
      s->flush();
    });
    return channel;
  }

  void shutdown() override {
    {
      std::lock_guard lock(s_->stop_mutex);
      if (s_->stopped) return;
      s_->stopped = true;
    }
    asio::post(s_->io, [s = s_] {
      s->engine.say_goodbye(Clock::now());
      std::vector<int> ids;
      for (const auto& [id, ch] : s->channels) ids.push_back(id);
      for (int id : ids) s->engine.stop_browse(id);
      s->flush();
      s->timer.cancel();
      s->iface_timer.cancel();
      s->socket.close();
      s->work.reset();
      s->io.stop();
    });
    if (s_->thread.joinable() && s_->thread.get_id() != std::this_thread::get_id()) {
      s_->thread.join();
    }
    // Give the receivers a moment to take the last events (SearchStopped) before closing.
    auto deadline = Clock::now() + CHANNEL_DRAIN_LIMIT;
    for (auto& [id, outlet] : s_->channels) {
      auto ch = outlet.channel.lock();
      if (!ch) continue;
      while (ch->ready() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
      ch->close();
    }
    s_->channels.clear();
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace

Result<std::shared_ptr<Daemon>> Daemon::create() {
  auto s = std::make_shared<State>();
  if (auto r = s->open_socket(); !r) return r.error();
  s->refresh_interfaces();
  s->receive();
  s->poll_interfaces();
  s->flush();
  // The thread keeps the state alive: dropping the handle leaves the daemon running for the life
  // of the process, as its users rely on.
  try {
    s->thread = std::thread([s] { s->io.run(); });
  } catch (const std::system_error& e) {
    // No thread will run the waits just started: end them here, so that they let the state go and
    // the socket closes.
    s->timer.cancel();
    s->iface_timer.cancel();
    std::error_code ignored;
    s->socket.close(ignored);
    s->work.reset();
    s->io.run();
    return Error{std::string("cannot start the mDNS daemon thread: ") + e.code().message()};
  }
  return std::shared_ptr<Daemon>(std::make_shared<DaemonImpl>(s));
}

}  // namespace mdns
