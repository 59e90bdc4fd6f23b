#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/Util/base/error.h"
#include "pkg/Util/zip/files.h"
#include "pkg/Util/zip/sync.h"

namespace Util::zip {

// Writes one large entry's data on a helper thread while its worker inflates the next
// chunks. Inflating and writing a large file one after the other makes that file the
// slowest path of the whole extraction; overlapped, it costs about the larger of the two.
// The chunks travel in a few buffers of writeBehindPool, handed back and forth.
class WriteBehind {
 public:
  static constexpr int kBuffers = 4;

  explicit WriteBehind(OutputFile& out) : out_(out) {}
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Starts the helper; an error when no thread could be made.
  Error Start();
  // An empty buffer to fill; waits while every buffer is being written.
  BufferPool::Buffer Take();
  // Queues `n` bytes of `buf` for writing. False once a write has failed.
  bool Submit(BufferPool::Buffer buf, size_t n);
  // Waits until everything queued is written; the first write error, if any.
  Error Finish();

 private:
  void run();

  OutputFile& out_;
  std::thread helper_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<BufferPool::Buffer> free_;
  std::deque<std::pair<BufferPool::Buffer, size_t>> queued_;
  bool closed_ = false;
  Error err_;
};

}  // namespace Util::zip
