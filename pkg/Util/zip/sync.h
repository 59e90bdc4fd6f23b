#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

// The small concurrency pieces that extraction shares between its threads.
namespace Util::zip {

// A cancellation signal: raised once, observed by everyone waiting on it.
class CancelSignal {
 public:
  void Cancel() {
    {
      std::lock_guard lock(mu_);
      canceled_ = true;
      raised_.store(true);
    }
    cv_.notify_all();
  }
  bool Canceled() const { return raised_.load(); }
  // Waits until `deadline` or the signal; true when the signal was raised.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return canceled_; });
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return canceled_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool canceled_ = false;
  std::atomic<bool> raised_{false};  // the same, for checks that do not wait
};

// A set of texts that is safe for concurrent use.
struct syncSet {
  struct Map {
    std::mutex mu;
    std::unordered_set<std::string> keys;
  };
  std::shared_ptr<Map> m = std::make_shared<Map>();

  void add(const std::string& key) const {
    std::lock_guard lock(m->mu);
    m->keys.insert(key);
  }
  bool contains(const std::string& key) const {
    std::lock_guard lock(m->mu);
    return m->keys.count(key) != 0;
  }
};

inline syncSet newSyncSet() { return syncSet{}; }

// A pool of fixed-size copy buffers. Buffers are kept once made: memory that is touched
// again after being handed back to the system costs far more than the few buffers the
// workers hold.
class BufferPool {
 public:
  using Buffer = std::unique_ptr<char[]>;

  explicit BufferPool(size_t size) : size_(size) {}
  size_t size() const { return size_; }

  Buffer Get() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Buffer b = std::move(idle_.back());
        idle_.pop_back();
        return b;
      }
    }
    return Buffer(new char[size_]);
  }
  void Put(Buffer b) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(b));
  }

 private:
  const size_t size_;
  std::mutex mu_;
  std::vector<Buffer> idle_;
};

// The process-wide pool of 32 KiB copy buffers, one per running worker.
inline BufferPool bufPool(32 * 1024);
// Larger buffers for entries written behind their inflation: fewer hand-overs between
// the two threads.
inline BufferPool writeBehindPool(256 * 1024);

}  // namespace Util::zip
