// The records that cross subsystems and the bridge, and the shared state with its poisoned locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

namespace korimbel {

struct Peer {
  std::string id;    // full service instance name: instance, a dot, the service type
  std::string name;  // host name without trailing dots
  std::string ip;    // first IPv4 address, dotted decimal
  std::uint16_t port = 0;
};

struct TestResult {
  std::string id;         // version-4 UUID, lower-case, hyphenated
  std::string timestamp;  // UTC, RFC 3339
  std::string remote_name;
  std::string remote_ip;
  double upload_mbps = 0.0;
  double download_mbps = 0.0;
  std::uint64_t duration_secs = 0;
  double latency_min_ms = 0.0;
  double latency_avg_ms = 0.0;
  double latency_max_ms = 0.0;
  double latency_jitter_ms = 0.0;
};

struct TestProgress {
  std::string phase;  // "latency", "upload" or "download"
  std::uint64_t elapsed_ms = 0;
  double current_mbps = 0.0;
};

inline constexpr const char* POISONED_LOCK_TEXT = "poisoned lock: another task failed inside";

// A mutex over a value with a poisoned mark: when a holder leaves by an exception while it holds
// the lock, the mark is set for good. The lock can still be taken; each user decides what a set mark
// means.
template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex& m)
        : m_(&m), lock_(m.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) m_->poisoned_.store(true);
    }
    // Whether the mark was set when the lock was taken.
    bool poisoned() const { return m_->poisoned_.load(); }
    T& operator*() { return m_->value_; }
    T* operator->() { return &m_->value_; }

   private:
    PoisonMutex* m_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}

  Guard lock() { return Guard(*this); }
  bool is_poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  T value_{};
  std::atomic<bool> poisoned_{false};
};

// The one state record, created by run() and kept for the life of the process.
struct AppState {
  PoisonMutex<std::vector<Peer>> peers;
  PoisonMutex<std::string> db_path;
};

}  // namespace korimbel
