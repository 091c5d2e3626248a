// The process-wide async runtime. It is made on first use and never stopped: when the window closes
// the process exits and its tasks end with it.
#include "runtime.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>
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

// Runs `context` until it is stopped. A handler that throws must not take the thread down with it.
void run_context(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
    }
  }
}

struct Worker {
  // One thread per context: the hint lets Asio drop the locking that sharing would need.
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread;
};

struct Runtime {
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<std::size_t> next{0};
  asio::io_context blocking;
  asio::executor_work_guard<asio::io_context::executor_type> blocking_work{blocking.get_executor()};
  std::vector<std::thread> blocking_threads;

  // Stops and joins whatever threads were started, so that the runtime can be dropped.
  void stop() {
    for (auto& w : workers) {
      w->context.stop();
      if (w->thread.joinable()) w->thread.join();
    }
    blocking.stop();
    for (auto& t : blocking_threads)
      if (t.joinable()) t.join();
  }
};

// Set once, when a start has made every thread it needs; never freed (see start()).
std::atomic<Runtime*> g_runtime{nullptr};

std::error_code code_of(const std::system_error& e) {
  return std::error_code(e.code().value(), std::system_category());
}

}  // namespace

Expected<void, std::error_code> start() {
  if (g_runtime.load(std::memory_order_acquire)) return {};
  static std::mutex& starting = *new std::mutex;
  std::lock_guard lock(starting);
  if (g_runtime.load(std::memory_order_acquire)) return {};

  auto rt = std::make_unique<Runtime>();
  const unsigned wanted = logical_processors();
  rt->workers.reserve(wanted);
  rt->blocking_threads.reserve(wanted);
  std::error_code refused;
  // Threads cannot always be had (a pids cgroup, a process limit): the runtime runs with those it
  // got, and fails only with none.
  try {
    for (unsigned i = 0; i < wanted; ++i) {
      auto w = std::make_unique<Worker>();
      // Makes the worker's reactor (its epoll and wake-up descriptors) now rather than at its first
      // socket: later, with descriptors running out, that would throw out of whoever made the socket.
      asio::ip::tcp::socket warm_up(w->context);
      w->thread = std::thread([ctx = &w->context] { run_context(*ctx); });
      rt->workers.push_back(std::move(w));
    }
  } catch (const std::system_error& e) {
    refused = code_of(e);
  }
  try {
    for (unsigned i = 0; i < wanted; ++i)
      rt->blocking_threads.emplace_back([ctx = &rt->blocking] { run_context(*ctx); });
  } catch (const std::system_error& e) {
    if (!refused) refused = code_of(e);
  }
  if (rt->workers.empty() || rt->blocking_threads.empty()) {
    rt->stop();
    return unexpected(refused);
  }
  if (refused)
    logging::get("korimbel_lib")
        ->warn("Async runtime runs with {} of {} workers and {} of {} blocking threads: {}",
               rt->workers.size(), wanted, rt->blocking_threads.size(), wanted, refused.message());
  // Deliberately leaked: worker threads run until the process ends, so the runtime must outlive
  // every static destructor.
  g_runtime.store(rt.release(), std::memory_order_release);
  return {};
}

asio::io_context& context() {
  Runtime* rt = g_runtime.load(std::memory_order_acquire);
  if (!rt) {
    if (auto started = start(); !started) throw std::system_error(started.error(), "async runtime");
    rt = g_runtime.load(std::memory_order_acquire);
  }
  return rt->workers[rt->next.fetch_add(1, std::memory_order_relaxed) % rt->workers.size()]->context;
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

asio::io_context& blocking_context() {
  context();
  return g_runtime.load(std::memory_order_acquire)->blocking;
}

std::error_code OwnThreads::reserve(Waiter waiter) {
  std::unique_lock lock(mutex_);
  if (Slot* slot = take_idle()) {
    lock.unlock();
    waiter(slot);
    return {};
  }
  if (started_ >= limit_) {
    waiting_.push_back(std::move(waiter));
    return {};
  }
  ++started_;
  lock.unlock();
  auto slot = std::make_unique<Slot>();
  try {
    std::thread([this, s = slot.get()] { serve(s); }).detach();
  } catch (const std::system_error& e) {
    lock.lock();
    --started_;
    if (Slot* idle = take_idle()) {
      lock.unlock();
      waiter(idle);
      return {};
    }
    if (started_ == 0) return code_of(e);
    waiting_.push_back(std::move(waiter));
    return {};
  }
  waiter(slot.release());  // the thread's for good
  return {};
}

void OwnThreads::release(Slot* slot) {
  std::unique_lock lock(mutex_);
  if (waiting_.empty()) {
    idle_.push_back(slot);
    return;
  }
  Waiter next = std::move(waiting_.front());
  waiting_.pop_front();
  lock.unlock();
  next(slot);
}

// The one that ran last: it is the most likely to be where the scheduler keeps it warm.
OwnThreads::Slot* OwnThreads::take_idle() {
  if (idle_.empty()) return nullptr;
  Slot* slot = idle_.back();
  idle_.pop_back();
  return slot;
}

void OwnThreads::serve(Slot* slot) {
  pthread_setname_np(pthread_self(), name_);
  for (;;) {
    slot->go.acquire();
    // Taken out first: once released, the slot is the next task's, job and all.
    auto job = std::exchange(slot->job, nullptr);
    job(slot);
  }
}

asio::awaitable<Expected<OwnThreads::Lease, std::error_code>> OwnThreads::reserve() {
  struct Granted {
    std::error_code refused;
    Slot* slot = nullptr;
  };
  auto granted = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Granted)>(
      [this](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // Either way the answer goes through the task's own worker, never from in here.
        auto refused = reserve([shared, work](Slot* s) {
          asio::post(work.get_executor(), [shared, s] { (*shared)(Granted{{}, s}); });
        });
        if (refused)
          asio::post(work.get_executor(), [shared, refused] { (*shared)(Granted{refused}); });
      },
      asio::use_awaitable);
  if (granted.refused) co_return unexpected(granted.refused);
  co_return Lease(this, granted.slot);
}

}  // namespace korimbel::runtime
