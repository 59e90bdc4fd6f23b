#include "pkg/Util/zip/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace Util::zip {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct ElapsedCase {
  Clock::duration elapsed;
  const char* text;
};

class ElapsedTest : public testing::TestWithParam<ElapsedCase> {};

TEST_P(ElapsedTest, RoundsToWholeSecondsAndDropsLeadingZeroUnits) {
  EXPECT_EQ(FormatElapsed(GetParam().elapsed), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Durations, ElapsedTest,
                         testing::Values(ElapsedCase{600ms, "1s"}, ElapsedCase{1499ms, "1s"},
                                         ElapsedCase{1500ms, "2s"}, ElapsedCase{7s, "7s"},
                                         ElapsedCase{59s, "59s"}, ElapsedCase{60s, "1m0s"},
                                         ElapsedCase{64500ms, "1m5s"}, ElapsedCase{3600s, "1h0m0s"},
                                         ElapsedCase{3612s, "1h0m12s"},
                                         ElapsedCase{3599500ms, "1h0m0s"}));

// A ticker whose ticks are scripted: before each tick it sets the counter to the next
// value; after the last one it reports the signal, as Unzip's return would.
class ScriptedTicker : public Ticker {
 public:
  ScriptedTicker(std::atomic<int32_t>& counter, std::vector<int32_t> values)
      : Ticker(1h), counter_(counter), values_(std::move(values)) {}
  bool Wait(CancelSignal& ctx) override {
    if (next_ == values_.size() || ctx.Canceled()) return false;
    counter_.store(values_[next_++]);
    return true;
  }

 private:
  std::atomic<int32_t>& counter_;
  std::vector<int32_t> values_;
  size_t next_ = 0;
};

std::string run(int total, std::vector<int32_t> ticks, Clock::time_point start) {
  std::atomic<int32_t> done{0};
  CancelSignal ctx;
  ScriptedTicker ticker(done, std::move(ticks));
  testing::internal::CaptureStdout();
  reportProgress(ctx, ticker, done, total, start);
  return testing::internal::GetCapturedStdout();
}

struct LineCase {
  const char* label;
  int total;
  std::vector<int32_t> ticks;
  std::string want;
};

class ProgressLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(ProgressLineTest, DrawsOnlyWhenThePercentageGrows) {
  // Seven seconds ago, so every line shows "7s" whatever the test's own speed.
  const auto start = Clock::now() - 7s;
  EXPECT_EQ(run(GetParam().total, GetParam().ticks, start), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ProgressLineTest,
    testing::Values(
        LineCase{"thirds",
                 3,
                 {1, 2, 3},
                 "\rExtracting: 33% (1/3) | Elapsed: 7s\rExtracting: 66% (2/3) | Elapsed: 7s"
                 "\rExtracting: 100% (3/3) | Elapsed: 7s"},
        // The ratio is formed before the multiplication: 29/100*100 is just under 29.
        LineCase{"ratio_first",
                 100,
                 {29, 57, 58},
                 "\rExtracting: 28% (29/100) | Elapsed: 7s\rExtracting: 56% (57/100) | "
                 "Elapsed: 7s\rExtracting: 57% (58/100) | Elapsed: 7s"},
        LineCase{"zero_never_drawn", 200, {0, 1, 2}, "\rExtracting: 1% (2/200) | Elapsed: 7s"},
        LineCase{"same_percent_once",
                 1000,
                 {120, 125, 129, 400},
                 "\rExtracting: 12% (120/1000) | Elapsed: 7s\rExtracting: 40% (400/1000) | "
                 "Elapsed: 7s"},
        LineCase{"no_ticks_no_line", 5, {}, ""},
        // A line stuck below 100% stays: nothing is drawn on the way out.
        LineCase{"no_final_line", 100, {97}, "\rExtracting: 97% (97/100) | Elapsed: 7s"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ProgressLine, ShowsMinutesAndHours) {
  EXPECT_EQ(run(4, {1}, Clock::now() - 64500ms), "\rExtracting: 25% (1/4) | Elapsed: 1m5s");
  EXPECT_EQ(run(4, {4}, Clock::now() - 3600s), "\rExtracting: 100% (4/4) | Elapsed: 1h0m0s");
}

TEST(Ticker, TicksEveryPeriodAndEndsOnTheSignal) {
  CancelSignal ctx;
  Ticker ticker(50ms);
  const auto start = Clock::now();
  ASSERT_TRUE(ticker.Wait(ctx));
  ASSERT_TRUE(ticker.Wait(ctx));
  EXPECT_GE(Clock::now() - start, 100ms);
  ticker.Stop();
  std::thread raise([&] {
    std::this_thread::sleep_for(120ms);
    ctx.Cancel();
  });
  // A stopped ticker ticks no more: the wait ends only through the signal.
  EXPECT_FALSE(ticker.Wait(ctx));
  EXPECT_GE(Clock::now() - start, 200ms);
  raise.join();
}

TEST(Ticker, MissedTicksAreNotMadeUp) {
  CancelSignal ctx;
  Ticker ticker(40ms);
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(ticker.Wait(ctx));  // the one overdue tick
  const auto before = Clock::now();
  ASSERT_TRUE(ticker.Wait(ctx));  // waits for the next period boundary
  EXPECT_GE(Clock::now() - before, 5ms);
}

}  // namespace
}  // namespace Util::zip
