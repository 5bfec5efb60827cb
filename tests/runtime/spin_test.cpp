// The polling policy: how long a caller looks for its reply before it sleeps, from how long the
// replies on its connection took lately.
#include "spin.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace narvo = zelk::proglibs::narvo;

namespace {

struct BudgetCase {
  const char* name;
  int waitUs;    // every recent wait took this long
  bool crowded;  // other callers wait on the connection too
  int minUs, maxUs;
  bool withSlot = false;    // the waiter offers a PollSlot
  bool fromSlot = false;    // ...and polls only for it: not at all where the process has none
};

std::ostream& operator<<(std::ostream& out, const BudgetCase& c) { return out << c.name; }

class WaitHistoryTest : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(WaitHistoryTest, PollsOnlyWhileRepliesCameSoonLately) {
  const BudgetCase& c = GetParam();
  narvo::WaitHistory history;
  for (int i = 0; i < 200; ++i) history.Note(c.waitUs);
  narvo::PollSlot slot;
  const long long budget = history.Budget(c.crowded, c.withSlot ? &slot : nullptr).count();
  if (!narvo::SpinningOn()) {
    EXPECT_EQ(budget, 0) << "spinning is off (NARVO_SPIN=0, or two or fewer processors)";
    return;
  }
  if (c.fromSlot && narvo::PollSlot::Slots() == 0) {
    EXPECT_EQ(budget, 0) << "too few processors for any slot";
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
        // ... unless they have a slot, offered where their sleeps may be what makes the
        // replies slow: among others, or alone with calls back to back.
        BudgetCase{"AmongOthersRepliesSlowWithASlot", 100, true, 200, 200, true, true},
        BudgetCase{"AloneRepliesSlowWithASlot", 100, false, 200, 200, true, true},
        BudgetCase{"RepliesSlowOfThemselvesWithASlot", 1000, true, 0, 0, true},
        BudgetCase{"ShortRepliesASlotChangesNothing", 10, false, 20, 50, true},
        BudgetCase{"WaitsOfSeconds", 1000000, false, 0, 0}),
    [](const ::testing::TestParamInfo<BudgetCase>& c) { return std::string(c.param.name); });

// The slots are few: once all are taken nobody else gets one, and one given back goes to the
// next that asks.
TEST(PollSlotTest, NoMoreThanTheProcessHasAreTaken) {
  const int slots = narvo::PollSlot::Slots();
  std::vector<std::unique_ptr<narvo::PollSlot>> taken;
  for (int i = 0; i < slots; ++i) {
    taken.push_back(std::make_unique<narvo::PollSlot>());
    ASSERT_TRUE(taken.back()->Take()) << "slot " << i << " of " << slots;
    EXPECT_TRUE(taken.back()->Take()) << "a holder taking again keeps its slot";
  }
  narvo::PollSlot late;
  EXPECT_FALSE(late.Take());
  if (slots == 0) return;
  taken.front()->Give();
  EXPECT_FALSE(taken.front()->Held());
  EXPECT_TRUE(late.Take());
  late.Give();
  ASSERT_TRUE(taken.front()->Take());  // all taken again
  taken.erase(taken.begin());          // its destructor gives its slot back
  narvo::PollSlot later;
  EXPECT_TRUE(later.Take());
}

// As many connections as the process has turns poll at once; the next one does not until a
// turn is given back, and one giving a turn it does not have changes nothing.
TEST(LookoutTurnTest, NoMoreConnectionsPollAtOnceThanThereAreTurns) {
  const int turns = narvo::LookoutTurn::Turns();
  ASSERT_GE(turns, 1);
  ASSERT_LE(turns, narvo::LookoutTurn::kMaxTurns);
  std::vector<int> connections(static_cast<std::size_t>(turns) + 1);
  for (int i = 0; i < turns; ++i) {
    ASSERT_TRUE(narvo::LookoutTurn::Take(&connections[i])) << "turn " << i << " of " << turns;
    EXPECT_TRUE(narvo::LookoutTurn::Take(&connections[i])) << "a holder taking again keeps it";
  }
  const void* late = &connections[static_cast<std::size_t>(turns)];
  EXPECT_FALSE(narvo::LookoutTurn::Take(late));
  narvo::LookoutTurn::Give(late);
  EXPECT_FALSE(narvo::LookoutTurn::Take(late)) << "giving what it did not have freed a turn";
  narvo::LookoutTurn::Give(&connections[0]);
  EXPECT_TRUE(narvo::LookoutTurn::Take(late));
  EXPECT_FALSE(narvo::LookoutTurn::Take(&connections[0]));
  for (int& c : connections) narvo::LookoutTurn::Give(&c);
  EXPECT_TRUE(narvo::LookoutTurn::Take(&connections[0])) << "all given back";
  narvo::LookoutTurn::Give(&connections[0]);
}

// Once most polls with a slot lately saw no reply, each further miss makes the next waits on the
// connection sleep at once for a while: where sleeps made the replies slow, about half of them
// miss until they have made the replies quick, and those go on. Runs of polls that see slow
// replies make ever more waits sleep, so a connection whose replies are slow of themselves costs
// polling ever more rarely; a quick reply seen while polling starts that count afresh.
struct SlotPollCase {
  const char* name;
  // What the polls with a slot saw, in turn: m missed, s a slow reply, q a quick one.
  const char* polls;
  int minSleeps, maxSleeps;  // waits that then sleep at once, before one polls again
};

std::ostream& operator<<(std::ostream& out, const SlotPollCase& c) { return out << c.name; }

class SlotPollTest : public ::testing::TestWithParam<SlotPollCase> {};

TEST_P(SlotPollTest, WaitsSleepForAWhileAfterPollsThatDidNotPay) {
  if (!narvo::SpinningOn() || narvo::PollSlot::Slots() == 0) GTEST_SKIP() << "no polling here";
  const SlotPollCase& c = GetParam();
  narvo::WaitHistory history;
  for (int i = 0; i < 200; ++i) history.Note(150);
  narvo::PollSlot slot;
  ASSERT_GT(history.Budget(true, &slot).count(), 0);
  for (const char* poll = c.polls; *poll != '\0'; ++poll) {
    if (*poll == 'm') history.NoteMissedPoll();
    if (*poll == 's') history.NoteSlotPoll(80);
    if (*poll == 'q') history.NoteSlotPoll(10);
  }
  slot.Give();
  int sleeps = 0;
  while (sleeps < 5000 && history.Budget(true, &slot).count() == 0) ++sleeps;
  EXPECT_GE(sleeps, c.minSleeps);
  EXPECT_LE(sleeps, c.maxSleeps);
}

std::string Times(int n, const char* polls) {
  std::string all;
  for (int i = 0; i < n; ++i) all += polls;
  return all;
}
const std::string kManySlow = Times(100, "s");
const std::string kManyQuick = Times(100, "q");
const std::string kHalfMissed = Times(50, "ms");
const std::string kMostlyMissed = Times(5, "mmmms");
const std::string kSlowThenQuickThenSlow = kManySlow + "q" + Times(16, "s");

INSTANTIATE_TEST_SUITE_P(
    Polls, SlotPollTest,
    ::testing::Values(SlotPollCase{"OneMissed", "m", 0, 0},
                      SlotPollCase{"MissedHalfTheTime", kHalfMissed.c_str(), 0, 0},
                      SlotPollCase{"MissedMostly", kMostlyMissed.c_str(), 4, 64},
                      SlotPollCase{"ManySlowInARow", kManySlow.c_str(), 100, 4999},
                      SlotPollCase{"ManySlowThenAQuickReplyThenManySlow",
                                   kSlowThenQuickThenSlow.c_str(), 4, 64},
                      SlotPollCase{"ManyQuick", kManyQuick.c_str(), 0, 0},
                      SlotPollCase{"AFewSlow", "sss", 0, 0}),
    [](const ::testing::TestParamInfo<SlotPollCase>& c) { return std::string(c.param.name); });


// A caller sleeping on its socket wakes when the peer takes its call, then polls for the reply.
// Once most such polls lately saw no reply (the peer is slow to answer), a run of sleeps does
// not wake so, twice as long after each further such patch; a poll that sees its reply starts
// that count afresh. Polls that miss now and then stop nothing.
struct TakenPollCase {
  const char* name;
  // In turn: f a poll that found its reply, m one that missed, p the sleeps owed go by.
  std::string polls;
  int sleeps;  // that then do not wake when a call is taken, before one does again
};

std::ostream& operator<<(std::ostream& out, const TakenPollCase& c) { return out << c.name; }

class TakenPollTest : public ::testing::TestWithParam<TakenPollCase> {};

int SleepsNotWoken(narvo::WaitHistory& history) {
  int sleeps = 0;
  while (sleeps < 5000 && !history.WakeWhenTaken()) ++sleeps;
  return sleeps;
}

TEST_P(TakenPollTest, WakeUpsThatDidNotPayPauseForAWhile) {
  narvo::WaitHistory history;
  if (!narvo::SpinningOn()) {
    EXPECT_FALSE(history.WakeWhenTaken()) << "nobody polls with spinning off";
    return;
  }
  const TakenPollCase& c = GetParam();
  for (char poll : c.polls) {
    if (poll == 'p') SleepsNotWoken(history);
    if (poll == 'f' || poll == 'm') history.NoteTakenPoll(poll == 'f');
  }
  EXPECT_EQ(SleepsNotWoken(history), c.sleeps);
}

const std::string kMissedPatch = Times(11, "m");

INSTANTIATE_TEST_SUITE_P(
    Polls, TakenPollTest,
    ::testing::Values(TakenPollCase{"AllFound", Times(100, "f"), 0},
                      TakenPollCase{"OneMissed", "m", 0},
                      TakenPollCase{"MissedHalfTheTime", Times(50, "mf"), 0},
                      TakenPollCase{"MissedNearlyAPatch", Times(10, "m"), 0},
                      TakenPollCase{"MissedAPatch", kMissedPatch, 16},
                      TakenPollCase{"MissedAgainAfterThePause", kMissedPatch + "p" + kMissedPatch,
                                    32},
                      TakenPollCase{"ThreePatches",
                                    kMissedPatch + "p" + kMissedPatch + "p" + kMissedPatch, 64},
                      TakenPollCase{"FoundBetweenPatches",
                                    kMissedPatch + "pf" + kMissedPatch, 16}),
    [](const ::testing::TestParamInfo<TakenPollCase>& c) { return std::string(c.param.name); });

}  // namespace
