// Linked into every unit-test program: each case ends with the real machine behind the
// installer again, the shared values as the program starts and an install log with no
// sink and no held lines, whatever the case set.
#include <gtest/gtest.h>

#include "pkg/Util/SystemContext/context.h"
#include "pkg/Util/base/run_log.h"
#include "pkg/Util/base/system.h"

namespace {

class ResetAfterEachTest : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo&) override {
    Util::TheSystem() = {};
    Util::ResetContext();
    Util::runlog::Reset();
  }
};

const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new ResetAfterEachTest);
  return true;
}();

}  // namespace
