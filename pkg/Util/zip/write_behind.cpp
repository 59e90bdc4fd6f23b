/*
 * Circulates a fixed set of buffers between a worker and a helper thread: Take removes one from
 * free_, Submit queues it, and run writes it and puts it back. Start must come first, since Take
 * would wait forever on an empty free_.
 */
#include "pkg/Util/zip/write_behind.h"

#include <system_error>

namespace Util::zip {

WriteBehind::~WriteBehind() {
  (void)Finish();  // only stops the helper: the owner reads the error from its own Finish
  for (auto& b : free_) writeBehindPool.Put(std::move(b));
}

Error WriteBehind::Start() {
  for (int i = 0; i < kBuffers; ++i) free_.push_back(writeBehindPool.Get());
  try {
    helper_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return Errorf("failed to start a thread: {}", e.what());
  }
  return {};
}

BufferPool::Buffer WriteBehind::Take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !free_.empty(); });
  BufferPool::Buffer b = std::move(free_.back());
  free_.pop_back();
  return b;
}

bool WriteBehind::Submit(BufferPool::Buffer buf, size_t n) {
  {
    std::lock_guard lock(mu_);
    queued_.emplace_back(std::move(buf), n);
    if (err_) return false;
  }
  cv_.notify_all();
  return true;
}

Error WriteBehind::Finish() {
  // Not joinable after an earlier Finish or a failed Start, so a repeated call just returns err_.
  if (helper_.joinable()) {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    helper_.join();
  }
  std::lock_guard lock(mu_);
  return err_;
}

void WriteBehind::run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return closed_ || !queued_.empty(); });
    // With closed_ set and two chunks still queued, both are taken before the helper ends.
    if (queued_.empty()) return;
    auto [buf, n] = std::move(queued_.front());
    queued_.pop_front();
    const bool failed = static_cast<bool>(err_);
    // Unlocked during the write, so the worker can Take and Submit meanwhile.
    lock.unlock();
    // After a failed write the rest is only drained, so that the worker never waits.
    Error err = failed ? Error() : out_.Write(buf.get(), n);
    lock.lock();
    if (err && !err_) err_ = err;
    free_.push_back(std::move(buf));
    cv_.notify_all();
  }
}

}  // namespace Util::zip
