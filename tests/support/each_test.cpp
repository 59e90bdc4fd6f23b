// Linked into every unit-test program: each case ends with the real machine behind the
// installer again and the shared values as the program starts, whatever the case set.
#include <gtest/gtest.h>

#include "pkg/Util/SystemContext/context.h"
#include "pkg/Util/base/system.h"

namespace {

class ResetAfterEachTest : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo&) override {
    Util::TheSystem() = {};
    Util::ResetContext();
  }
};

const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new ResetAfterEachTest);
  return true;
}();

}  // namespace
