#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "pkg/Util/zip/sync.h"

// The progress line drawn while an archive is extracted.
namespace Util::zip {

// A periodic timer. Ticks that fall due while nobody waits are not made up.
class Ticker {
 public:
  explicit Ticker(std::chrono::milliseconds period);
  virtual ~Ticker() = default;

  // Waits for the next tick (true) or for `ctx` to be raised (false).
  virtual bool Wait(CancelSignal& ctx);
  // No tick comes after this; waiting goes on until `ctx` is raised.
  void Stop() { stopped_.store(true); }

 private:
  std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point next_;
  std::atomic<bool> stopped_{false};
};

// "1h0m12s", "1m5s", "7s": whole hours, minutes and seconds, leading zero units left out.
std::string FormatElapsed(std::chrono::steady_clock::duration elapsed);

// Redraws "\rExtracting: P% (done/total) | Elapsed: T" on standard output at each tick
// at which the whole percentage has grown; ends, printing nothing, when `ctx` is raised.
void reportProgress(CancelSignal& ctx, Ticker& ticker, const std::atomic<int32_t>& doneFiles,
                    int totalFiles, std::chrono::steady_clock::time_point start);

}  // namespace Util::zip
