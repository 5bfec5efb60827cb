// The polling policy: how long a caller looks for its reply before it sleeps, from how long the
// replies on its connection took lately.
#include "spin.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace narvo = zelk::proglibs::narvo;

namespace {

struct BudgetCase {
  const char* name;
  int waitUs;    // every recent wait took this long
  bool crowded;  // other callers wait on the connection too
  int minUs, maxUs;
};

std::ostream& operator<<(std::ostream& out, const BudgetCase& c) { return out << c.name; }

class WaitHistoryTest : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(WaitHistoryTest, PollsOnlyWhileRepliesCameSoonLately) {
  const BudgetCase& c = GetParam();
  narvo::WaitHistory history;
  for (int i = 0; i < 200; ++i) history.Note(c.waitUs);
  const long long budget = history.Budget(c.crowded).count();
  if (!narvo::SpinningOn()) {
    EXPECT_EQ(budget, 0) << "spinning is off (NARVO_SPIN=0, or two or fewer processors)";
    return;
  }
  EXPECT_GE(budget, c.minUs);
  EXPECT_LE(budget, c.maxUs);
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, WaitHistoryTest,
    ::testing::Values(
        // A little longer than the replies take, up to the longest poll.
        BudgetCase{"ShortReplies", 10, false, 20, 50},
        BudgetCase{"RepliesNearTheLimit", 30, false, 50, 50},
        BudgetCase{"RepliesTooLongToPollFor", 60, false, 0, 0},
        BudgetCase{"AmongOthersRepliesShort", 30, true, 200, 200},
        // With few processors the waiters that only look took them from the threads that
        // read and answer, and the replies came slowly: they sleep.
        BudgetCase{"AmongOthersRepliesSlow", 100, true, 0, 0},
        BudgetCase{"WaitsOfSeconds", 1000000, false, 0, 0}),
    [](const ::testing::TestParamInfo<BudgetCase>& c) { return std::string(c.param.name); });

}  // namespace
