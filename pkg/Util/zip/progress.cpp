/*
 * Times and draws the progress line of an extraction. reportProgress loops on Ticker::Wait, reads
 * the shared file counter at each tick and writes a line when the percentage has grown. It leaves
 * the loop only when Wait returns false.
 */
#include "pkg/Util/zip/progress.h"

#include <fmt/format.h>

#include <cmath>

#include "pkg/Util/base/console.h"

namespace Util::zip {

Ticker::Ticker(std::chrono::milliseconds period)
    : period_(period), next_(std::chrono::steady_clock::now() + period) {}

bool Ticker::Wait(CancelSignal& ctx) {
  while (true) {
    if (stopped_.load()) {
      ctx.Wait();
      return false;
    }
    if (ctx.WaitUntil(next_)) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) continue;
    // The next tick keeps the original phase; the ones missed meanwhile are dropped.
    const auto missed = (now - next_) / period_;
    // With a 40 ms period and a first tick due at 40, waking at 150 gives missed = 2 and moves the
    // next tick to 160.
    next_ += period_ * (missed + 1);
    // Stop may have been called during the wait, which it does not interrupt; this tick is then
    // swallowed.
    if (!stopped_.load()) return true;
  }
}

std::string FormatElapsed(std::chrono::steady_clock::duration elapsed) {
  const double exact = std::chrono::duration<double>(elapsed).count();
  // Rounded before it is split into units, so 3599.5 s carries over to 1h0m0s.
  const auto total = static_cast<int64_t>(std::llround(exact));
  const int64_t hours = total / 3600;
  const int64_t minutes = total % 3600 / 60;
  const int64_t seconds = total % 60;
  if (hours > 0) return fmt::format("{}h{}m{}s", hours, minutes, seconds);
  if (minutes > 0) return fmt::format("{}m{}s", minutes, seconds);
  return fmt::format("{}s", seconds);
}

void reportProgress(CancelSignal& ctx, Ticker& ticker, const std::atomic<int32_t>& doneFiles,
                    int totalFiles, std::chrono::steady_clock::time_point start) {
  int lastPercent = 0;
  while (ticker.Wait(ctx)) {
    const int32_t current = doneFiles.load();
    // The ratio first, then times 100: 29 of 100 shows 28%.
    const int percent =
        static_cast<int>(static_cast<double>(current) / static_cast<double>(totalFiles) * 100);
    if (percent <= lastPercent) continue;
    const std::string elapsed = FormatElapsed(std::chrono::steady_clock::now() - start);
    const std::string line = fmt::format("\rExtracting: {}% ({}/{}) | Elapsed: {}", percent,
                                         current, totalFiles, elapsed);
    console::Write(line);
    lastPercent = percent;
  }
}

}  // namespace Util::zip
