// When a thread about to sleep looks for its work a little first. A sleep and a wake-up cost
// about a whole round trip on these machines, so a caller whose reply is due within
// microseconds polls for it briefly; where replies take long, or two or fewer processors are
// usable (a spinning thread would take the processor from the one that answers), nobody spins,
// but for the few waiters with a PollSlot, where their own sleeps may be what keeps the replies
// slow. NARVO_SPIN=0 in the environment turns spinning off, NARVO_SPIN=1 on whatever the
// processors (the tests run both ways on any machine).
//
// Thread rules: free functions, WaitHistory and LookoutTurn, any thread (racing notes only blur
// the history); a PollSlot, the thread that waits with it; SpinningMutex as std::mutex.
#ifndef NARVO_SRC_SPIN_H
#define NARVO_SRC_SPIN_H

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zelk {
namespace proglibs {
namespace narvo {

// The processors this process may run on (1 when that cannot be read).
inline int UsableProcessors() {
  cpu_set_t usable;
  return ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
}

// Read once per process.
inline bool SpinningOn() {
  static const bool on = [] {
    const char* setting = std::getenv("NARVO_SPIN");
    if (setting != nullptr && std::strcmp(setting, "0") == 0) return false;
    if (setting != nullptr && std::strcmp(setting, "1") == 0) return true;
    return UsableProcessors() > 2;
  }();
  return on;
}

// A caller polling for its reply on the socket it holds pauses this often between two reads: a
// read that finds nothing is a system call of about the same length, and a reply is seen within
// about a microsecond of its coming (with 64 pauses, about three).
constexpr int kPausesBetweenReads = 4;
// A caller that only glances at its flags pauses this often between looks at the clock.
constexpr int kPausesBetweenGlances = 64;

// Tells the processor that this thread spins, so that it yields to its sibling thread.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

// A mutex for locks held a few instructions at a time: a thread that finds it taken tries again
// a little before it sleeps, as a sleep and a wake-up cost far more than the wait (where
// spinning is on). Otherwise a std::mutex.
class SpinningMutex {
 public:
  void lock() {
    if (SpinningOn()) {
      for (int i = 0; i < 128; ++i) {
        if (mutex_.try_lock()) return;
        CpuRelax();
      }
    }
    mutex_.lock();
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// A few connections of the process at a time (Turns: one for every four usable processors, up
// to kMaxTurns) may have their lookout (a thread that answered its call waiting for the peer's
// next one, see connection.h) poll; the others sleep on their sockets at once: each sleep costs
// the peer's next call a wake-up, and too many threads polling take the processors from the
// threads that answer. On 13 processors, 8 busy connections made 0.81-0.90 of raw's rate with
// one turn and 1.02-1.06 with three; 2 connections of 4 callers each 0.54-0.62 and 0.64-0.67.
// A connection keeps its turn while its lookout's polls find calls.
class LookoutTurn {
 public:
  static constexpr int kMaxTurns = 4;
  // Whether `who` has a turn, taking a free one when it has none.
  static bool Take(const void* who);
  // `who` gives its turn up, if it has one.
  static void Give(const void* who);
  // How many turns the process has.
  static int Turns();

 private:
  static inline std::atomic<const void*> owners_[kMaxTurns] = {};
};

// The few waiters of the process that poll for replies that came slowly lately, where their
// own sleeps may be what makes them slow (WaitHistory::Budget): waiters among others on their
// connection, or callers whose calls come back to back. Where a wake-up is slow (a quiet
// virtual processor takes 40 µs and more), each sleep adds one to the reply and to the next
// call, so the replies stay as slow as the sleeps made them, too slow to poll for: 8 callers
// on one connection made fewer calls than one. A few that poll break that; many would take the
// processors from the threads that read and answer.
class PollSlot {
 public:
  PollSlot() = default;
  PollSlot(const PollSlot&) = delete;
  PollSlot& operator=(const PollSlot&) = delete;
  ~PollSlot() { Give(); }
  // Takes a slot if one is free (or this one has it). True when it has one.
  bool Take();
  bool Held() const { return held_; }
  void Give();
  // How many the process has: none with few processors.
  static int Slots();

 private:
  bool held_ = false;
  static inline std::atomic<int> taken_{0};
};

// How long calls on one connection took lately, and so how long its next caller polls.
class WaitHistory {
 public:
  // How long to poll before sleeping: a little longer than the typical wait, and nothing when
  // waits are long or spinning is off.
  // `crowded`: other calls wait on the connection too, so replies stream in and each one a
  // waiter sleeps through costs the reader a wake-up: waiters look for longer then.
  // `slot`, offered by a waiter whose sleeps may make its replies slow (see PollSlot): one
  // whose replies came too slowly lately to poll for at will still polls if it has this slot
  // or can take it, unless such polls lately mostly saw no reply, or slow ones.
  std::chrono::microseconds Budget(bool crowded = false, PollSlot* slot = nullptr);
  // Adds one wait of `us` microseconds.
  void Note(long long us);
  // A waiter that polled with a slot saw no reply within its budget.
  void NoteMissedPoll();
  // A waiter that polled with a slot saw its reply after `us` microseconds.
  void NoteSlotPoll(long long us);

  // Whether a caller about to sleep on the socket it holds wakes as well when the peer takes its
  // call (reads it from the socket), to poll for the reply for TakenPoll. Where a wake-up takes
  // as long as the peer's answer, that wake-up then passes while the peer works, not after it:
  // a call after a quiet spell came back 30-70 µs sooner (about 300 µs). Not with spinning off,
  // and rarely once most such polls lately saw no reply.
  bool WakeWhenTaken();
  static constexpr std::chrono::microseconds TakenPoll() { return std::chrono::microseconds(100); }
  // The poll after such a wake-up saw the reply (or other work) in time, or did not.
  void NoteTakenPoll(bool found);

 private:
  std::atomic<int> typicalUs_{50};
  std::atomic<int> sleepsOwed_{0};  // waits that sleep at once, after a missed poll
  std::atomic<int> missedPerMille_{0};  // of the polls with a slot lately
  std::atomic<int> slowPolls_{0};   // polls with a slot in a row that saw a slow reply
  std::atomic<int> doublings_{0};   // of the sleeps after the next run of slow ones
  std::atomic<int> takenMissedPerMille_{0};  // of the polls after a call was taken, lately
  std::atomic<int> takenOwed_{0};  // sleeps that do not wake when a call is taken
  std::atomic<int> takenDoublings_{0};  // of takenOwed_, at the next mostly missed patch
};

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk

#endif
