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
// The longest poll of a waiter among others on its connection.
constexpr int kCrowdedBudgetUs = 200;
// Waiters among others whose replies took longer than this lately do not poll: with few
// processors, callers that wait for another thread to read their replies took them from the
// threads that read and answer (8 callers on one connection on 4 processors made half as many
// calls as they do sleeping).
constexpr int kCrowdedLongWaitUs = 50;
// Waits longer than this count as this long.
constexpr int kSampleCapUs = 10000;
}  // namespace

std::chrono::microseconds WaitHistory::Budget(bool crowded) const {
  if (!SpinningOn()) return std::chrono::microseconds(0);
  const int typical = typicalUs_.load(std::memory_order_relaxed);
  if (crowded && typical <= kCrowdedLongWaitUs) return std::chrono::microseconds(kCrowdedBudgetUs);
  if (typical > kLongWaitUs) return std::chrono::microseconds(0);
  return std::chrono::microseconds(std::min(kMaxBudgetUs, 2 * typical + 10));
}

void WaitHistory::Note(long long us) {
  const int sample = static_cast<int>(std::min<long long>(us, kSampleCapUs));
  // A running average over about the last eight waits; racing updates only blur it.
  const int typical = typicalUs_.load(std::memory_order_relaxed);
  typicalUs_.store(typical + (sample - typical) / 8, std::memory_order_relaxed);
}

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk
