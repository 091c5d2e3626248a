// The poisoned mark of the shared state's locks.
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "records.hpp"

namespace korimbel {
namespace {

TEST(PoisonMutex, SetForGoodWhenAHolderLeavesByAnException) {
  AppState state;
  EXPECT_FALSE(state.peers.lock().poisoned());

  // A holder that ends normally leaves no mark.
  { auto g = state.peers.lock(); g->push_back(Peer{"a", "b", "c", 1}); }
  EXPECT_FALSE(state.peers.is_poisoned());

  std::thread([&] {
    try {
      auto g = state.peers.lock();
      throw std::runtime_error("boom");
    } catch (const std::exception&) {
    }
  }).join();

  // The lock can still be taken, the value is intact, and the mark stays.
  auto g = state.peers.lock();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(g->size(), 1u);
  EXPECT_FALSE(state.db_path.is_poisoned()) << "the other lock keeps its own mark";
}

TEST(PoisonMutex, ExceptionInFlightBeforeLockingDoesNotPoison) {
  // A lock taken and released during unwinding (a destructor that locks) did not fail inside.
  AppState state;
  struct Locker {
    AppState& s;
    ~Locker() { auto g = s.db_path.lock(); *g = "x"; }
  };
  try {
    Locker l{state};
    throw std::runtime_error("unwind");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(state.db_path.is_poisoned());
  EXPECT_EQ(*state.db_path.lock(), "x");
}

}  // namespace
}  // namespace korimbel
