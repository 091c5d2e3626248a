// The multi-threaded async runtime: one worker per logical processor, created by the first task
// start and kept for the life of the process. Tasks are detached.
//
// Each worker is an io_context run by a thread of its own, and a task stays on the worker it was
// started on: its socket operations and timers complete on that one thread. A completion is then
// handled by the thread that saw it, with no hand-over between threads, which is what keeps a
// round trip or a transfer loop close to the speed of plain blocking calls. It also means that
// nothing a task starts on its own executor can race with the task itself.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "result.hpp"

namespace korimbel::runtime {

// Creates the workers and the blocking threads, unless a start has already done so. It fails with
// the system's error only when not one worker or not one blocking thread could be started; with
// fewer than wanted it runs with those it got (and logs a warning). All of them are made here, so
// that no later task can fail for want of a worker or a blocking thread.
Expected<void, std::error_code> start();

// A worker's context, taken in turn; the first call starts the runtime (and throws the error of
// start() if it cannot). New tasks and accepted connections are spread over the workers this way.
asio::io_context& context();

// Starts a detached task on the next worker. Nothing awaits, cancels or counts it; an exception
// that leaves the task ends only that task.
template <class Awaitable>
void spawn(Awaitable&& task) {
  asio::co_spawn(context(), std::forward<Awaitable>(task), asio::detached);
}

// Raises the process's soft limit on open descriptors to its hard limit, as servers do: every
// connection, timer-free as it is, holds one, and the usual soft limit of 1,024 is soon reached.
// Logs the limit at debug under target korimbel_lib.
void raise_descriptor_limit();

// Run by the threads for calls that block (the history store, name lookups), apart from the
// workers.
asio::io_context& blocking_context();

// Runs `fn` on a blocking thread and resumes the awaiting task on its own worker with the result,
// so that a slow call never holds up the other tasks of that worker.
template <class F>
auto blocking(F fn) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // co_spawn wants a default-constructible value, which an Expected is not.
  auto boxed = [](F f) -> asio::awaitable<std::optional<R>> { co_return f(); };
  auto value = co_await asio::co_spawn(blocking_context(), boxed(std::move(fn)), asio::use_awaitable);
  co_return std::move(*value);
}

// Threads of their own for a task that runs a run of blocking calls whose timing is what it
// measures: at most `limit` of them, each made when first needed and then kept, each held by one
// task at a time. Not the blocking threads: those take any caller's short calls in turn, so a call
// there may wait behind the history store or a name lookup. Not a fresh thread per use either: a
// thread that stays is one the scheduler has already placed, where a fresh one is placed anew
// every time. The bound keeps a crowd of tasks from using up the threads the process may have; a
// task that finds all of them held waits, suspended, for the first to come free. Never destroyed:
// its threads run until the process ends, so make one with `new` and keep it.
class OwnThreads {
 public:
  struct Slot {
    std::binary_semaphore go{0};
    // Runs on the thread; it releases the slot itself, before it hands its result over.
    std::function<void(Slot*)> job;
  };

  // A thread held by one task. Dropped unused, it goes back at once.
  class Lease {
   public:
    Lease(OwnThreads* threads, Slot* slot) : threads_(threads), slot_(slot) {}
    Lease(Lease&& other) noexcept
        : threads_(other.threads_), slot_(std::exchange(other.slot_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (slot_) threads_->release(slot_);
    }

    // Runs `fn` on the thread and resumes the awaiting task on its own worker with the result (or
    // the exception that `fn` left by). The thread goes back as soon as `fn` is done, before the
    // task resumes: a task that follows at once finds it free.
    template <class F>
    asio::awaitable<std::invoke_result_t<F>> run(F fn) {
      using R = std::invoke_result_t<F>;
      struct Outcome {
        std::optional<R> value;
        std::exception_ptr error;
      };
      OwnThreads* threads = threads_;
      Slot* slot = std::exchange(slot_, nullptr);
      auto outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
          [threads, slot](auto handler, F f) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            slot->job = [threads, f = std::move(f), shared, work](Slot* self) mutable {
              Outcome o;
              try {
                o.value.emplace(f());
              } catch (...) {
                o.error = std::current_exception();
              }
              threads->release(self);
              asio::post(work.get_executor(), [shared, o = std::move(o)]() mutable {
                (*shared)(std::move(o));
              });
            };
            slot->go.release();
          },
          asio::use_awaitable, std::move(fn));
      if (outcome.error) std::rethrow_exception(outcome.error);
      co_return std::move(*outcome.value);
    }

   private:
    OwnThreads* threads_;
    Slot* slot_;
  };

  // `name` is the threads' name (15 bytes at most); it must outlive them.
  OwnThreads(std::size_t limit, const char* name) : limit_(limit), name_(name) {}
  OwnThreads(const OwnThreads&) = delete;
  OwnThreads& operator=(const OwnThreads&) = delete;

  // Waits, suspended, for a thread. Fails with the system's error only when none of them exists
  // and none can be started: with one at least, the task waits its turn.
  asio::awaitable<Expected<Lease, std::error_code>> reserve();

 private:
  // Hands a slot to a waiting task; called with no lock held.
  using Waiter = std::function<void(Slot*)>;

  // Gives `waiter` a slot, now or once one comes free (see reserve()).
  std::error_code reserve(Waiter waiter);
  // Gives a slot that is done with to the longest-waiting task, or keeps it idle.
  void release(Slot* slot);
  Slot* take_idle();
  void serve(Slot* slot);

  const std::size_t limit_;
  const char* const name_;
  std::mutex mutex_;
  std::vector<Slot*> idle_;
  std::deque<Waiter> waiting_;
  std::size_t started_ = 0;
};

}  // namespace korimbel::runtime
