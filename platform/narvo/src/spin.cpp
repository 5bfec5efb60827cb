#include "spin.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zelk {
namespace proglibs {
namespace narvo {

namespace {
// The longest poll.
constexpr int kMaxBudgetUs = 50;
// Replies that took longer than this lately are not polled for: a poll that usually ends
// before the reply comes only burns the processor. Above what a wait that sleeps takes for a
// quick reply (about 20 µs), so that polling comes back after a slow patch: at 20, callers that
// had stopped polling slept, their waits stayed over the bound, and they never polled again.
constexpr int kLongWaitUs = 40;
// The longest poll of a waiter among others on its connection, and of one with a PollSlot.
constexpr int kCrowdedBudgetUs = 200;
// Waiters among others whose replies took longer than this lately do not poll: with few
// processors, callers that wait for another thread to read their replies took them from the
// threads that read and answer (8 callers on one connection on 4 processors made half as many
// calls as they do sleeping).
constexpr int kCrowdedLongWaitUs = 50;
// Waiters whose replies took longer than this lately do not poll even with a PollSlot: they
// are slow of themselves, not for the sleeps.
constexpr int kSlowWaitUs = 400;
// Once most polls with a slot lately saw no reply (kMostlyMissed of 1000, over about the last
// eight), each further miss has this many waits on the connection sleep at once. Where sleeps
// made the replies slow, about half such polls miss until the first few waiters that poll make
// them quick again (the peer's next call then comes at once, and the peer polls for it too), so
// a miss alone stops nobody.
constexpr int kSleepsAfterMissedPoll = 16;
constexpr int kMostlyMissed = 750;
// After this many polls in a row that each saw a reply, but slower than kLongWaitUs, the peer
// is slow of itself: as many waits sleep at once, twice as many after each further such run
// (up to 64 times as many) until a poll sees a quick reply, so that it costs polling ever more
// rarely.
constexpr int kSlowPollsInARow = 16;
constexpr int kMostDoublings = 6;
// Once most polls after a call was taken lately missed (kMostlyMissed), this many sleeps do
// not wake when a call is taken, twice as many after each further such patch (up to 64 times
// as many) until such a poll sees its reply: a peer slow to answer costs the wake-ups ever more
// rarely.
constexpr int kSleepsAfterMissedTaken = 16;
// Waits longer than this count as this long.
constexpr int kSampleCapUs = 10000;

// A running average over about the last eight samples; racing updates only blur it. Shares of
// polls that missed are kept in thousandths: a miss is a sample of 1000, a hit one of 0.
int Averaged(int average, int sample) { return average + (sample - average) / 8; }
int AfterPoll(std::atomic<int>& perMille, bool missed) {
  const int now = Averaged(perMille.load(std::memory_order_relaxed), missed ? 1000 : 0);
  perMille.store(now, std::memory_order_relaxed);
  return now;
}

// Owes `base` sleeps, twice as many as the time before (up to 2^kMostDoublings times `base`).
void OweDoubling(std::atomic<int>& owed, std::atomic<int>& doublings, int base) {
  const int times = doublings.load(std::memory_order_relaxed);
  owed.store(base << times, std::memory_order_relaxed);
  doublings.store(std::min(kMostDoublings, times + 1), std::memory_order_relaxed);
}

// Takes one of the sleeps owed: true when one was.
bool TakeOwed(std::atomic<int>& owed) {
  if (owed.load(std::memory_order_relaxed) <= 0) return false;
  owed.fetch_sub(1, std::memory_order_relaxed);
  return true;
}
}  // namespace

std::chrono::microseconds WaitHistory::Budget(bool crowded, PollSlot* slot) {
  if (!SpinningOn()) return std::chrono::microseconds(0);
  const int typical = typicalUs_.load(std::memory_order_relaxed);
  if (crowded && typical <= kCrowdedLongWaitUs) return std::chrono::microseconds(kCrowdedBudgetUs);
  if (!crowded && typical <= kLongWaitUs) {
    return std::chrono::microseconds(std::min(kMaxBudgetUs, 2 * typical + 10));
  }
  if (typical <= kSlowWaitUs && slot != nullptr && !TakeOwed(sleepsOwed_) && slot->Take()) {
    return std::chrono::microseconds(kCrowdedBudgetUs);
  }
  return std::chrono::microseconds(0);
}

int LookoutTurn::Turns() {
  static const int turns = std::min(kMaxTurns, std::max(1, UsableProcessors() / 4));
  return turns;
}

bool LookoutTurn::Take(const void* who) {
  const int turns = Turns();
  for (int i = 0; i < turns; ++i) {
    if (owners_[i].load(std::memory_order_relaxed) == who) return true;
  }
  for (int i = 0; i < turns; ++i) {
    const void* owner = owners_[i].load(std::memory_order_relaxed);
    if (owner == nullptr && owners_[i].compare_exchange_strong(owner, who)) return true;
  }
  return false;
}

void LookoutTurn::Give(const void* who) {
  for (auto& turn : owners_) {
    const void* owner = who;
    if (turn.load(std::memory_order_relaxed) == who) turn.compare_exchange_strong(owner, nullptr);
  }
}

int PollSlot::Slots() {
  static const int slots = std::max(0, (UsableProcessors() - 4) / 2);
  return slots;
}

bool PollSlot::Take() {
  if (held_) return true;
  int taken = taken_.load(std::memory_order_relaxed);
  while (taken < Slots()) {
    if (taken_.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed)) {
      held_ = true;
      return true;
    }
  }
  return false;
}

void PollSlot::Give() {
  if (!held_) return;
  held_ = false;
  taken_.fetch_sub(1, std::memory_order_relaxed);
}

void WaitHistory::NoteMissedPoll() {
  slowPolls_.store(0, std::memory_order_relaxed);
  if (AfterPoll(missedPerMille_, true) > kMostlyMissed) {
    sleepsOwed_.store(kSleepsAfterMissedPoll, std::memory_order_relaxed);
  }
}

void WaitHistory::NoteSlotPoll(long long us) {
  AfterPoll(missedPerMille_, false);
  if (us <= kLongWaitUs) {
    slowPolls_.store(0, std::memory_order_relaxed);
    doublings_.store(0, std::memory_order_relaxed);
    return;
  }
  if (slowPolls_.fetch_add(1, std::memory_order_relaxed) + 1 < kSlowPollsInARow) return;
  slowPolls_.store(0, std::memory_order_relaxed);
  OweDoubling(sleepsOwed_, doublings_, kSlowPollsInARow);
}

bool WaitHistory::WakeWhenTaken() { return SpinningOn() && !TakeOwed(takenOwed_); }

void WaitHistory::NoteTakenPoll(bool found) {
  if (found) {
    AfterPoll(takenMissedPerMille_, false);
    takenDoublings_.store(0, std::memory_order_relaxed);
    return;
  }
  if (AfterPoll(takenMissedPerMille_, true) <= kMostlyMissed) return;
  // A fresh start after the pause: the next patch is judged on its own polls.
  takenMissedPerMille_.store(0, std::memory_order_relaxed);
  OweDoubling(takenOwed_, takenDoublings_, kSleepsAfterMissedTaken);
}

void WaitHistory::Note(long long us) {
  const int sample = static_cast<int>(std::min<long long>(us, kSampleCapUs));
  typicalUs_.store(Averaged(typicalUs_.load(std::memory_order_relaxed), sample),
                   std::memory_order_relaxed);
}

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk
