// The process-wide async runtime. It is made on first use and never stopped: when the window closes
// the process exits and its tasks end with it.
#include "runtime.hpp"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <asio/executor_work_guard.hpp>
#include <asio/ip/tcp.hpp>

#include "logging.hpp"

namespace korimbel::runtime {

namespace {

unsigned logical_processors() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

struct Worker {
  // One thread per context: the hint lets Asio drop the locking that sharing would need.
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
};

struct Runtime {
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<std::size_t> next{0};

  Runtime() {
    unsigned n = logical_processors();
    for (unsigned i = 0; i < n; ++i) {
      workers.push_back(std::make_unique<Worker>());
      // Makes the worker's reactor (its epoll and wake-up descriptors) now rather than at its first
      // socket: later, with descriptors running out, that would throw out of whoever made the socket.
      asio::ip::tcp::socket warm_up(workers.back()->context);
    }
    for (auto& w : workers) {
      std::thread([ctx = &w->context] {
        // A handler that throws must not take the worker down with it.
        for (;;) {
          try {
            ctx->run();
            return;
          } catch (...) {
          }
        }
      }).detach();
    }
  }
};

Runtime& instance() {
  // Deliberately leaked: worker threads run until the process ends, so the runtime must outlive
  // every static destructor.
  static Runtime* rt = new Runtime();
  return *rt;
}

}  // namespace

asio::io_context& context() {
  Runtime& rt = instance();
  return rt.workers[rt.next.fetch_add(1, std::memory_order_relaxed) % rt.workers.size()]->context;
}

void raise_descriptor_limit() {
  auto log = logging::get("korimbel_lib");
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t before = limit.rlim_cur;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = before;
  }
  log->debug("Open file limit: {} (was {}, hard limit {})", limit.rlim_cur, before, limit.rlim_max);
}

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(logical_processors());
  return *pool;
}

}  // namespace korimbel::runtime
