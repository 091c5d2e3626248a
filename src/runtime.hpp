// The multi-threaded async runtime: one worker per logical processor, created by the first task
// start and kept for the life of the process. Tasks are detached.
//
// Each worker is an io_context run by a thread of its own, and a task stays on the worker it was
// started on: its socket operations and timers complete on that one thread. A completion is then
// handled by the thread that saw it, with no hand-over between threads, which is what keeps a
// round trip or a transfer loop close to the speed of plain blocking calls. It also means that
// nothing a task starts on its own executor can race with the task itself.
#pragma once

#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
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

}  // namespace korimbel::runtime
