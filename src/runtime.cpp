// The process-wide async runtime. It is made on first use and never stopped: when the window closes
// the process exits and its tasks end with it.
#include "runtime.hpp"

#include <memory>
#include <mutex>
#include <thread>

#include <asio/executor_work_guard.hpp>

namespace korimbel::runtime {

namespace {

struct Runtime {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};

  Runtime() {
    unsigned n = std::thread::hardware_concurrency();
    if (n == 0) n = 1;
    for (unsigned i = 0; i < n; ++i) {
      std::thread([this] {
        // A handler that throws must not take the worker down with it.
        for (;;) {
          try {
            context.run();
            return;
          } catch (...) {
          }
        }
      }).detach();
    }
  }
};

}  // namespace

asio::io_context& context() {
  // Deliberately leaked: worker threads run until the process ends, so the context must outlive
  // every static destructor.
  static Runtime* rt = new Runtime();
  return rt->context;
}

}  // namespace korimbel::runtime
