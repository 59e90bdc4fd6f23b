/*
 * Checks the order in which ExtractionOrder hands out entries, given only their sizes. Each case
 * lists sizes in archive order and the expected sequence of indexes; the test turns the sizes into
 * entries and compares the whole sequence. Entries that are not moved to the front must keep their
 * archive order.
 */
#include <gtest/gtest.h>

#include "pkg/Util/zip/extract.h"

namespace Util::zip {
namespace {

constexpr uint64_t KiB = 1 << 10;
constexpr uint64_t MiB = 1 << 20;

struct OrderCase {
  const char* what;
  std::vector<uint64_t> sizes;  // uncompressed, in archive order
  std::vector<size_t> order;
};

class OrderTest : public testing::TestWithParam<OrderCase> {};

TEST_P(OrderTest, LargestFirstThenArchiveOrder) {
  std::vector<Entry> files;
  for (uint64_t size : GetParam().sizes) {
    Entry e;
    e.index = files.size();
    e.size = size;
    // A size of 0 in a case stands for a directory.
    e.mode.isDir = size == 0;
    files.push_back(e);
  }
  EXPECT_EQ(ExtractionOrder(files), GetParam().order);
}

// With three equal 4 MiB entries, the first two already pass half of the total, so the third stays
// behind the 1 KiB one.
INSTANTIATE_TEST_SUITE_P(
    Archives, OrderTest,
    testing::Values(
        OrderCase{"Empty", {}, {}},
        OrderCase{"OnlySmallFilesKeepArchiveOrder", {8 * KiB, 2 * KiB, 5 * KiB}, {0, 1, 2}},
        OrderCase{"OneLateLargeEntryStartsAtOnce",
                  {0, KiB, 3 * KiB, 122 * MiB, 2 * KiB},
                  {3, 0, 1, 2, 4}},
        // total 16 MiB: 5 + 4 reach half, so the 3, 3 and 1 MiB entries keep their places
        OrderCase{"LargestFirstUntilHalfTheBytes",
                  {MiB, 3 * MiB, 5 * MiB, 3 * MiB, 4 * MiB},
                  {2, 4, 0, 1, 3}},
        OrderCase{"AnEntryAboveHalfStillGoesFirst", {KiB, 2 * MiB, 0, 100 * MiB}, {3, 0, 1, 2}},
        OrderCase{"EqualSizesInArchiveOrder", {KiB, 4 * MiB, 4 * MiB, 4 * MiB}, {1, 2, 0, 3}},
        OrderCase{"BelowOneMiBNeverMoves", {KiB, MiB - 1, 10}, {0, 1, 2}},
        OrderCase{"OneMiBMoves", {KiB, KiB, MiB}, {2, 0, 1}}),
    [](const testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace Util::zip
