// The multi-threaded async runtime: one io_context run by one worker thread per logical processor,
// created by the first task start and kept for the life of the process. Tasks are detached.
#pragma once

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace korimbel::runtime {

// The runtime's context; the first call creates it and starts the workers.
asio::io_context& context();

// Starts a detached task. Nothing awaits, cancels or counts it; an exception that leaves the task
// ends only that task.
template <class Awaitable>
void spawn(Awaitable&& task) {
  asio::co_spawn(context(), std::forward<Awaitable>(task), asio::detached);
}

}  // namespace korimbel::runtime
