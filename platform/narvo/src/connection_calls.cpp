// Calls out of a connection: a caller's way from its frame to its reply, and its wait.
#include "connection.h"

#include "pool.h"
#include "routing.h"

#include <narvo/errors.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

namespace zelk {
namespace proglibs {
namespace narvo {

std::shared_ptr<ByteStream> Connection::Allocate(int size) {
  if (size > 0 && static_cast<std::uint32_t>(size) > options_.frameLimit) {
    throw StreamError("message of " + std::to_string(size) + " bytes exceeds the frame limit of " +
                      std::to_string(options_.frameLimit));
  }
  try {
    return std::make_shared<ByteStream>(size, kHeaderSize);
  } catch (const std::bad_alloc& e) {
    // A release that cannot be sent would keep the peer's object for good.
    EndForMemory("cannot make a message: ", e);
  }
}

void Connection::Free(std::shared_ptr<ByteStream>) {}

std::shared_ptr<ByteStream> Connection::Send(std::shared_ptr<ByteStream> stream,
                                             bool waitForReply) {
  if (!stream) throw StreamError("Send of an empty stream");
  if (static_cast<std::uint32_t>(stream->Size()) > options_.frameLimit) {
    throw StreamError("message of " + std::to_string(stream->Size()) +
                      " bytes exceeds the frame limit");
  }
  if (!IsAlive()) return nullptr;
  const std::uint64_t outer = CurrentChain();
  const std::uint64_t chain = outer != 0 ? outer : NewChain();
  if (!waitForReply) {
    Write(FrameKind::kCall, 0, chain, stream);
    return nullptr;
  }

  const std::shared_ptr<ThreadSlot>& slotPointer = CurrentSlot();
  ThreadSlot& slot = *slotPointer;
  if (!slot.Usable()) {
    Trace(__FILE__, __LINE__, "zelk::proglibs::narvo::Connection::Send",
          "a call to " + options_.peerName + " cannot wait: this thread has no wake-up descriptor");
    return nullptr;
  }
  Waiter waiter;
  waiter.slot = slotPointer;
  std::uint32_t id = nextRequest_.fetch_add(1);
  if (id == 0) id = nextRequest_.fetch_add(1);
  waiter.id = id;
  if (SpinningOn()) {
    const Clock::rep released = releasedAt_.exchange(0, std::memory_order_relaxed);
    if (released != 0) callerGaps_.Note(MicrosSince(Clock::time_point(Clock::duration(released))));
  }
  // This caller reads its reply itself. Taking the socket out of the loop is a system call: where
  // the reply is not due within microseconds, it is made after the write, while the peer works on
  // the call, rather than on the call's way out; a reply that comes first is read by the loop.
  bool takeLater = false;
  {
    std::lock_guard<SpinningMutex> lock(mutex_);
    if (dead_) return nullptr;
    waiter.next = waiters_;
    waiter.crowded = waiters_ != nullptr;
    waiters_ = &waiter;
    // A caller waits here now: the socket is read again, whatever the output (see reading).
    const bool paused = readPaused_;
    readPaused_ = false;
    takeLater = holder_.load(std::memory_order_relaxed) == nullptr &&
                history_.Budget(waiter.crowded).count() == 0;
    if ((takeLater || !TakeSocketLocked(waiter)) && paused) RefreshInterestLocked();
  }
  ChainEntry entry;
  entry.chain = chain;
  entry.slot = &slot;
  entry.waitingOn = this;
  ChainTable::Instance().Enter(entry);
  // The entry and the waiter live on this stack: should anything throw before they are taken
  // out, they go with it.
  struct Unwind {
    Connection& self;
    ChainEntry& entry;
    Waiter& waiter;
    std::uint64_t outer;
    const int exceptions = std::uncaught_exceptions();
    ~Unwind() {
      if (std::uncaught_exceptions() == exceptions) return;
      ChainTable::Instance().Leave(entry);
      SetCurrentChain(outer);
      std::lock_guard<SpinningMutex> lock(self.mutex_);
      for (Waiter** link = &self.waiters_; *link != nullptr; link = &(*link)->next) {
        if (*link == &waiter) {
          *link = waiter.next;
          break;
        }
      }
      self.ReleaseSocketLocked(waiter);
    }
  } unwind{*this, entry, waiter, outer};
  SetCurrentChain(chain);
  Write(FrameKind::kCall, id, chain, stream);
  if (takeLater) {
    std::lock_guard<SpinningMutex> lock(mutex_);
    if (!waiter.done.load(std::memory_order_relaxed)) TakeSocketLocked(waiter);
  }
  Wait(waiter);
  if (ChainTable::Instance().Leave(entry)) {
    // Calls of this chain that arrived just before it let go of this thread.
    while (std::function<void()> call = slot.TakeCall()) call();
  }
  SetCurrentChain(outer);

  if (!waiter.gotReply) return nullptr;
  Frame& reply = waiter.reply;
  switch (reply.Kind()) {
    case FrameKind::kReply:
      try {
        return std::make_shared<ByteStream>(std::move(reply.bytes), kHeaderSize);
      } catch (const std::bad_alloc& e) {
        // The references the answer carries are counted at the peer as handed over: lost here,
        // they would keep its objects for good. The connection ends, and they go with it.
        Fault(Reason("cannot take the answer to its call: ", e.what()));
        return nullptr;
      }
    case FrameKind::kError:
      throw RemoteError(std::string(reply.bytes.begin() + kHeaderSize, reply.bytes.end()));
    default:
      throw RemoteError("the peer gave no reply to the call (no stub took it)");
  }
}

void Connection::Wait(Waiter& waiter) {
  ThreadSlot& slot = *waiter.slot;
  const bool spin = SpinningOn();
  const Clock::time_point began = spin ? Clock::now() : Clock::time_point{};
  // Polling before sleeping: until a deadline set at the start and again after each call this
  // thread runs; whatever ends a poll early (the socket handed over, say) leaves the rest of it.
  // Where this end's calls come back to back, or others wait too, its sleeps may be what makes
  // the replies slow (see PollSlot); a slot is held only while polling.
  PollSlot slowSlot;
  PollSlot* const slotOffer =
      spin && (waiter.crowded || callerGaps_.Budget().count() > 0) ? &slowSlot : nullptr;
  Clock::time_point slotSince{};  // the poll with the slot began
  const auto pollFrom = [&](Clock::time_point now) {
    const auto budget = history_.Budget(waiter.crowded, slotOffer);
    if (slowSlot.Held()) slotSince = now;
    return budget.count() > 0 ? now + budget : Clock::time_point{};
  };
  Clock::time_point pollUntil = pollFrom(began);
  bool afterTaken = false;  // the poll under way began when the peer took the call
  for (;;) {
    if (std::function<void()> call = slot.TakeCall()) {
      slowSlot.Give();
      {
        std::lock_guard<SpinningMutex> lock(mutex_);
        waiter.active = false;
        ReleaseSocketLocked(waiter);  // the socket is read on while this thread runs the call
      }
      call();
      call = nullptr;
      // The call's reply may be what the peer waits for to answer ours: look for that answer
      // again before sleeping.
      pollUntil = pollFrom(Clock::now());
      std::lock_guard<SpinningMutex> lock(mutex_);
      waiter.active = true;
      if (!waiter.done) TakeSocketLocked(waiter);
      continue;
    }
    if (waiter.done.load(std::memory_order_seq_cst)) {
      // A caller that read its own reply let the socket go with it (DeliverReply). Once done,
      // nobody hands this waiter the socket, so a glance tells whether it still holds it.
      if (holder_.load(std::memory_order_seq_cst) == &waiter) {
        std::lock_guard<SpinningMutex> lock(mutex_);
        ReleaseSocketLocked(waiter);
      }
      break;
    }
    const bool holding = holder_.load(std::memory_order_relaxed) == &waiter;
    auto found = [&] {
      return waiter.done.load(std::memory_order_seq_cst) || slot.HasMail() ||
             (holder_.load(std::memory_order_seq_cst) == &waiter) != holding;
    };
    if (pollUntil != Clock::time_point{}) {
      // The reply may be microseconds away: look for it before sleeping, glancing only at
      // atomics (and, holding the socket, reading it) so that the other callers' locks stay
      // free.
      const int pauses = holding ? kPausesBetweenReads : kPausesBetweenGlances;
      while (!found() && Clock::now() < pollUntil) {
        if (holding) ReadAvailable(&waiter);
        for (int i = 0; !found() && i < pauses; ++i) CpuRelax();
      }
      const bool hit = found();
      if (afterTaken) history_.NoteTakenPoll(hit);
      afterTaken = false;
      if (hit) continue;
      pollUntil = Clock::time_point{};
      if (slowSlot.Held()) history_.NoteMissedPoll();
      slowSlot.Give();
    }
    // A caller holding the socket after a pause of its own, alone on the connection, sleeps
    // where the peer's taking its call wakes it too (WaitHistory::WakeWhenTaken). Not among
    // other callers, where the peer takes calls all the time and such wake-ups took the
    // processors from the threads that answer; not back to back, where the poll slots break the
    // sleeps' hold (with these wake-ups too, 8 threads on one proxy fell to a fifth of raw's
    // rate in some runs).
    const auto watch = [&] {
      const std::uint64_t key = KeyIfAloneWaiting(waiter);
      return key != 0 && history_.WakeWhenTaken() && slot.Watch(fd_, key);
    };
    const bool watching = holding && spin && slotOffer == nullptr && watch();
    // What the thread's own set reported: the wake descriptor cleared, the socket read.
    const auto take = [&](unsigned came) {
      if ((came & ThreadSlot::kMail) != 0) slot.Drain();
      if ((came & (ThreadSlot::kInput | ThreadSlot::kEnd)) != 0) {
        ReadAvailable(&waiter, (came & ThreadSlot::kEnd) != 0);
      }
      return came;
    };
    if (watching) {
      // Edges left from earlier waits go first; bytes among them may be this reply's.
      take(slot.Glance());
      if (found()) continue;
    }
    // Tasks this thread was to take next must not wait for this call.
    pool_.HandOff();
    // To sleep: say so, then look once more, as a waker that saw no sleeper writes nothing.
    slot.asleep.store(true, std::memory_order_seq_cst);
    if (found()) {
      slot.asleep.store(false, std::memory_order_relaxed);
      continue;
    }
    if (watching) {
      const unsigned came = slot.SleepWatching();
      slot.asleep.store(false, std::memory_order_relaxed);
      if ((take(came) & ThreadSlot::kTaken) != 0 && !found()) {
        pollUntil = Clock::now() + WaitHistory::TakenPoll();
        afterTaken = true;
      }
      continue;
    }
    pollfd fds[2] = {{slot.wakeFd, POLLIN, 0}, {fd_, POLLIN, 0}};
    const int ready = ::poll(fds, holding ? 2 : 1, -1);
    slot.asleep.store(false, std::memory_order_relaxed);
    if (ready < 0 && errno != EINTR) {
      Fault(std::string("poll failed: ") + std::strerror(errno));
      continue;
    }
    if (fds[0].revents != 0) slot.Drain();
    if (holding && fds[1].revents != 0) ReadAvailable(&waiter);
  }
  if (!spin) return;
  history_.Note(MicrosSince(began));
  if (slowSlot.Held()) history_.NoteSlotPoll(MicrosSince(slotSince));
}

std::uint64_t Connection::KeyIfAloneWaiting(const Waiter& waiter) {
  std::lock_guard<SpinningMutex> lock(mutex_);
  return waiters_ == &waiter && waiter.next == nullptr ? key_ : 0;
}
}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk
