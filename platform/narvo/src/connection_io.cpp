// A connection's bytes: reading and routing what comes in, running the peer's calls (and the
// lookout that waits on the socket for the next one), and writing.
#include "connection.h"

#include "pool.h"
#include "routing.h"
#include "socketops.h"

#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <exception>

namespace zelk {
namespace proglibs {
namespace narvo {

namespace {

constexpr std::size_t kMaxErrorText = 64 * 1024;
// Reading goes on again once the output waiting for the peer has shrunk below this.
constexpr std::size_t kResumeReadingAt = Connection::kPauseReadingAt / 2;
// A lookout holds the answers of calls read together back while these calls have run this long
// at most; the answers of a later call wait at most for that call (see Writing).
constexpr auto kHoldAnswersFor = std::chrono::microseconds(50);
// What a call waiting to run costs beyond its bytes, about: its task and its queue's entry.
constexpr std::size_t kCallCost = 256;

// The connections whose calls this thread is running, innermost first: a list through the
// RunningScopes on its stack. The runtime's thread-locals are all trivially destructible: one
// with a destructor is registered on first use with memory of the C library's, which ends the
// process where memory has run out.
struct RunningScope;
thread_local const RunningScope* runningOn = nullptr;
// Set while this thread is a lookout (LookForNextCall): the calls it runs return to it.
thread_local bool lookingOut = false;
// The connection whose answers this thread holds back while it runs calls read together (see
// Writing).
thread_local const Connection* corkingFor = nullptr;

bool IsAnswer(FrameKind kind) {
  return kind == FrameKind::kReply || kind == FrameKind::kNoReply || kind == FrameKind::kError;
}

struct RunningScope {
  explicit RunningScope(const Connection* c) : connection(c), outer(runningOn) { runningOn = this; }
  ~RunningScope() { runningOn = outer; }
  RunningScope(const RunningScope&) = delete;
  RunningScope& operator=(const RunningScope&) = delete;
  const Connection* const connection;
  const RunningScope* const outer;
};

}  // namespace

// A call read and not yet run, as the task that runs it: each one not yet answered is counted in
// callsInFlight_ (the task itself, so that a task costs one allocation).
// It is counted in mailBytes_ or queuedBytes_ (with `mail` or `queued` bytes) while it waits
// in a mailbox or the pool's queue; a copy waits nowhere.
struct Connection::PendingCall {
  std::shared_ptr<Connection> connection;  // empty once moved from
  Frame frame;
  std::size_t mail = 0, queued = 0;

  // The count for it is taken already.
  PendingCall(std::shared_ptr<Connection> c, Frame&& f)
      : connection(std::move(c)), frame(std::move(f)) {}
  PendingCall(const PendingCall& other) : connection(other.connection), frame(other.frame) {
    connection->callsInFlight_.fetch_add(1);
  }
  PendingCall(PendingCall&& other) noexcept
      : connection(std::move(other.connection)),
        frame(std::move(other.frame)),
        mail(std::exchange(other.mail, 0)),
        queued(std::exchange(other.queued, 0)) {}
  PendingCall& operator=(const PendingCall&) = delete;
  PendingCall& operator=(PendingCall&&) = delete;
  ~PendingCall() {
    if (!connection) return;
    if (mail != 0 || queued != 0) connection->CallLeftQueue(mail, queued);
    connection->CallDone();
  }
  void operator()() {
    if (mail != 0 || queued != 0) {
      connection->CallLeftQueue(mail, queued);
      mail = queued = 0;
    }
    // Answered: its count goes now, so the peer's next call finds none in flight.
    const std::shared_ptr<Connection> c = std::move(connection);
    bool answered = false;
    try {
      answered = c->RunCall(frame);
    } catch (const std::exception& e) {
      // Its answer could not be made or queued: the peer would wait for it forever.
      c->Fault(Reason("cannot answer its call: ", e.what()));
    }
    c->CallDone();
    if (answered && !lookingOut) c->LookForNextCall();
  }
};

// --- who reads the socket ----------------------------------------------------------------------

bool Connection::TakeSocketLocked(Waiter& waiter) {
  Waiter* holder = holder_.load(std::memory_order_relaxed);
  // Not while calls wait in mailboxes: nobody reads then (see Calls waiting to run).
  if (mailPaused_.load(std::memory_order_relaxed)) return false;
  if (holder == lookout_.get() && lookout_->parked && &waiter != holder && !dead_) {
    // The lookout runs a call: the socket passes to this caller as it is, out of the loop.
    lookout_->parked = false;
    holder_.store(&waiter, std::memory_order_relaxed);
    return true;
  }
  if (holder != nullptr || key_ == 0 || dead_) return holder == &waiter;
  holder_.store(&waiter, std::memory_order_relaxed);
  RefreshInterestLocked();
  return true;
}

void Connection::ReleaseSocketLocked(Waiter& holder) {
  if (holder_.load(std::memory_order_relaxed) != &holder) return;
  holder.parked = false;
  holder_.store(nullptr, std::memory_order_relaxed);
  // The lookout's deadline for a long call goes with it, so a quiet connection does not wake.
  if (&holder == lookout_.get() && deadline_ != Clock::time_point{}) RefreshDeadlineLocked();
  if (&holder != lookout_.get() && waiters_ == nullptr && SpinningOn()) {
    // A caller's calls that come back to back find the socket where it left it.
    releasedAt_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (callerGaps_.Budget().count() > 0 && !dead_ && key_ != 0) {
      ParkLocked(kCallerParkFor);
      return;
    }
  }
  // To a caller that is awake (looking for its reply): it reads on at once. One asleep would
  // leave the socket unread until it woke, so the loop reads instead.
  for (Waiter* other = waiters_; other != nullptr; other = other->next) {
    if (other != &holder && other->active && !other->done &&
        !other->slot->asleep.load(std::memory_order_seq_cst)) {
      holder_.store(other, std::memory_order_seq_cst);  // the socket stays out of the loop
      other->slot->Wake();  // in case it fell asleep meanwhile
      return;
    }
  }
  RefreshInterestLocked();
}

void Connection::ParkLocked(std::chrono::milliseconds limit) {
  holder_.store(lookout_.get(), std::memory_order_relaxed);
  lookout_->parked = true;
  parkedUntil_ = Clock::now() + limit;
  // A deadline set for an earlier park stays: it looks again when it passes, so that parking
  // costs no timer change per call.
  if (deadline_ == Clock::time_point{} || deadline_ > parkedUntil_) RefreshDeadlineLocked();
}

// --- reading and routing -----------------------------------------------------------------------

void Connection::ReadAvailable(Waiter* self, bool toEnd) {
  // One reader at a time, and nobody waits for it: a thread that finds the socket being read
  // leaves a note, and the reader reads once more before it lets go. The note says whether the
  // socket's end was signalled: no later event announces it, so the reader must read to it,
  // even when its own pass started for bytes alone.
  if (toEnd) readToEnd_.store(true, std::memory_order_seq_cst);
  readAgain_.store(true, std::memory_order_seq_cst);
  while (readAgain_.load(std::memory_order_seq_cst) && readMutex_.try_lock()) {
    readAgain_.store(false, std::memory_order_seq_cst);
    // Set before readAgain_, so one seen late is seen on the next pass; looked at first, so a
    // pass for bytes alone writes nothing.
    const bool end = readToEnd_.load(std::memory_order_seq_cst) &&
                     readToEnd_.exchange(false, std::memory_order_seq_cst);
    std::string failure;
    try {
      ReadLocked(self, end);
    } catch (const std::exception& e) {
      // A buffer that could not be had, say: this connection ends, not the caller.
      failure = Reason("cannot go on reading it: ", e.what());
    }
    readMutex_.unlock();
    if (!failure.empty()) {
      Fault(failure);
      return;
    }
  }
}

void Connection::ReadLocked(Waiter* self, bool toEnd) {
  bool more = true;  // the socket may hold more
  std::size_t taken = 0;
  for (;;) {
    // Whole frames first: those that came with the hello, or with the last read.
    for (;;) {
      if (dead_) return;
      Frame frame;
      HeaderFault fault;
      const FrameDecoder::Result result = decoder_.Next(frame, fault);
      if (result == FrameDecoder::Result::kNeedMore) break;
      if (result == FrameDecoder::Result::kBad) {
        Fault(Describe(fault));
        return;
      }
      Route(frame, self);
    }
    if (dead_ || !more) break;
    if ((self == nullptr || self == lookout_.get()) && taken >= kReadTurn) {
      // A loop thread reads one peer's turn, then the rest waits in that peer's queue of tasks
      // behind the other connections' work: a flood from one peer holds no loop thread.
      std::weak_ptr<Connection> weak = weak_from_this();
      if (pool_.Post(tasks_, [weak] {
            if (auto connection = weak.lock()) connection->ReadAvailable(nullptr, true);
          })) {
        break;
      }
    }
    if (outBytes_.load(std::memory_order_relaxed) > kPauseReadingAt) {
      // The peer does not take its replies: leave its further calls in its socket. Never while
      // a caller here waits on the peer, which must then be reading (and the reply must come
      // in): so two ends that both write a lot never both stop reading.
      std::lock_guard<SpinningMutex> lock(mutex_);
      if (waiters_ == nullptr) {
        if (!readPaused_) {
          readPaused_ = true;
          RefreshInterestLocked();
        }
        return;
      }
    }
    if (PauseForMail()) {
      // Its socket waits while its calls do; but a peer gone altogether ends the connection
      // now (its waiters return, and the calls left unread would not run once it ended), not
      // once its calls have run. A peer that only stopped writing is read to its end later.
      if (toEnd) {
        readToEnd_.store(true, std::memory_order_seq_cst);
        pollfd state{fd_, 0, 0};
        if (::poll(&state, 1, 0) == 1 && (state.revents & POLLERR) != 0) {
          Fault("socket error while its calls waited to run");
        } else if ((state.revents & POLLHUP) != 0) {
          Close("peer closed the connection", false);
        }
      }
      return;
    }
    std::size_t room;
    unsigned char* at = decoder_.Room(room);
    const long got = ReceiveSome(fd_, at, room);
    if (got > 0) {
      decoder_.Commit(static_cast<std::size_t>(got));
      taken += static_cast<std::size_t>(got);
      // A short read took all there was; anything that comes later is a new event. Only an end
      // already signalled must be read to, as no new event announces it.
      more = toEnd || static_cast<std::size_t>(got) == room;
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // A peer that closed with bytes of ours unread resets the connection: it is gone all the
    // same, as after an end of file.
    if (got == 0 || errno == ECONNRESET) {
      if (decoder_.Partial()) {
        Fault("peer closed the connection inside a frame (truncated frame)");
      } else {
        Close(got == 0 ? "peer closed the connection" : "peer reset the connection", false);
      }
      return;
    }
    Fault(std::string("socket error: ") + std::strerror(errno));
    return;
  }
  if (dead_) return;
  // A frame left half-read starts its clock; a finished one stops it.
  const bool partial = decoder_.Partial();
  if (partial == frameTiming_) return;
  frameTiming_ = partial;
  std::lock_guard<SpinningMutex> lock(mutex_);
  frameSince_ = partial ? Clock::now() : Clock::time_point{};
  RefreshDeadlineLocked();
}

void Connection::Route(Frame& frame, Waiter* self) {
  switch (frame.Kind()) {
    case FrameKind::kReply:
    case FrameKind::kNoReply:
    case FrameKind::kError:
      DeliverReply(frame, self);
      return;
    case FrameKind::kCall: {
      if (frame.header.length < sizeof(std::int32_t)) {
        Fault("call of " + std::to_string(frame.header.length) + " bytes has no object id");
        return;
      }
      const std::uint64_t chain = frame.header.chainId;
      std::function<void()> task = CallTask(std::move(frame));
      if (!task) return;
      PendingCall& pending = *task.target<PendingCall>();
      const std::size_t cost = pending.frame.bytes.capacity() + kCallCost;
      if (self != nullptr) self->callCame = true;
      if (SpinningOn()) {
        // What the lookout goes by (LookForNextCall): how soon this call came after the last
        // answer.
        const Clock::rep answered = answeredAt_.exchange(0, std::memory_order_relaxed);
        if (answered != 0) {
          callGaps_.Note(MicrosSince(Clock::time_point(Clock::duration(answered))));
        }
      }
      if (chain != 0) {
        // Both ends in this process: the chain's own thread may be the caller of this very call,
        // so only a thread waiting on this end takes it.
        // The chain's thread may be the one reading: it is awake, so the delivery costs nothing.
        const void* onlyOn = loopback_ ? this : nullptr;
        // Counted once delivered, where its thread may have taken it already: the count may
        // dip below 0 for that moment.
        pending.mail = cost;
        if (ChainTable::Instance().Deliver(chain, task, onlyOn)) {
          mailBytes_.fetch_add(static_cast<long long>(cost), std::memory_order_seq_cst);
          return;
        }
        pending.mail = 0;
      }
      if (self == lookout_.get()) {
        // The lookout runs it (LookForNextCall), and those read with it next.
        if (!self->kept) {
          self->kept = std::move(task);
          return;
        }
        self->leftAny = true;
        Queue(std::move(task), cost, true);
        return;
      }
      Queue(std::move(task), cost, false);
      return;
    }
    default:
      Fault("unexpected hello on an open connection");
      return;
  }
}

void Connection::Queue(std::function<void()>&& task, std::size_t cost, bool next) {
  task.target<PendingCall>()->queued = cost;
  const std::size_t waiting = queuedBytes_.fetch_add(cost, std::memory_order_relaxed) + cost;
  if (!(next ? pool_.PostNext(tasks_, std::move(task)) : pool_.Post(tasks_, std::move(task)))) {
    Fault("no thread can be had to run its calls");
  } else if (waiting > kMaxWaitingCalls) {
    Fault("more than " + std::to_string(kMaxWaitingCalls) +
          " bytes of its calls wait for a thread");
  }
}

void Connection::CallLeftQueue(std::size_t mail, std::size_t queued) {
  if (queued != 0) queuedBytes_.fetch_sub(queued, std::memory_order_relaxed);
  if (mail == 0) return;
  const long long left =
      mailBytes_.fetch_sub(static_cast<long long>(mail), std::memory_order_seq_cst) -
      static_cast<long long>(mail);
  if (left >= static_cast<long long>(kResumeReadingAt) ||
      !mailPaused_.load(std::memory_order_seq_cst)) {
    return;
  }
  std::lock_guard<SpinningMutex> lock(mutex_);
  if (!mailPaused_.load(std::memory_order_relaxed) ||
      mailBytes_.load(std::memory_order_seq_cst) >= static_cast<long long>(kResumeReadingAt)) {
    return;
  }
  mailPaused_.store(false, std::memory_order_relaxed);
  // Watched for input again: the loop reads what waits in the socket, as a change of what
  // an epoll set watches reports what is ready anew.
  RefreshInterestLocked();
}

bool Connection::PauseForMail() {
  if (mailBytes_.load(std::memory_order_relaxed) <= static_cast<long long>(kPauseReadingAt)) {
    return false;
  }
  std::lock_guard<SpinningMutex> lock(mutex_);
  mailPaused_.store(true, std::memory_order_seq_cst);
  // A call that left its mailbox before the pause was set saw none: it is looked at here.
  if (mailBytes_.load(std::memory_order_seq_cst) < static_cast<long long>(kResumeReadingAt)) {
    mailPaused_.store(false, std::memory_order_relaxed);
    return false;
  }
  // Nobody holds a socket that is not to be read; a caller that did sleeps on its wake
  // descriptor now, and the reply comes through the loop.
  if (Waiter* holder = holder_.load(std::memory_order_relaxed)) {
    holder->parked = false;
    holder_.store(nullptr, std::memory_order_seq_cst);
    if (holder->slot) holder->slot->Wake();
  }
  RefreshInterestLocked();
  return true;
}

void Connection::DeliverReply(Frame& frame, Waiter* self) {
  std::unique_lock<SpinningMutex> lock(mutex_);
  Waiter** link = &waiters_;
  while (*link != nullptr && (*link)->id != frame.header.requestId) link = &(*link)->next;
  Waiter* waiter = *link;
  if (waiter == nullptr) {
    lock.unlock();
    Fault("reply to unknown request id " + std::to_string(frame.header.requestId));
    return;
  }
  *link = waiter->next;
  waiter->reply = std::move(frame);
  waiter->gotReply = true;
  std::shared_ptr<ThreadSlot> wake = waiter != self ? waiter->slot : nullptr;
  // The reader's own reply: it lets the socket go now, under this lock; it still reads to the
  // end of what the socket holds, as any reader does (see ReadAvailable).
  if (waiter == self) ReleaseSocketLocked(*self);
  waiter->done.store(true, std::memory_order_seq_cst);  // the waiter may be gone from here on
  lock.unlock();
  if (wake) wake->Wake();
}

std::function<void()> Connection::CallTask(Frame&& frame) {
  // Counted before dead_ is read, as Close sets dead_ before it reads the count: either this
  // call sees the end and is dropped, or the end waits for it.
  callsInFlight_.fetch_add(1);
  if (dead_) {
    CallDone();
    return {};
  }
  return PendingCall(shared_from_this(), std::move(frame));
}

void Connection::CallDone() {
  if (callsInFlight_.fetch_sub(1) == 1 && dead_) MaybeEnd();
}

bool Connection::RunningHere() const {
  for (const RunningScope* at = runningOn; at != nullptr; at = at->outer) {
    if (at->connection == this) return true;
  }
  return false;
}

bool Connection::RunCall(Frame& frame) {
  if (dead_) return false;  // nobody waits for its reply
  const RunningScope scope(this);
  const std::uint32_t requestId = frame.header.requestId;
  const std::uint64_t chain = frame.header.chainId;
  const int size = static_cast<int>(frame.header.length);
  auto self = shared_from_this();
  auto message = std::make_shared<ByteStream>(std::move(frame.bytes), kHeaderSize);
  std::int32_t objectId;
  std::memcpy(&objectId, message->Read(sizeof objectId), sizeof objectId);

  const std::uint64_t saved = CurrentChain();
  SetCurrentChain(chain);
  std::shared_ptr<ByteStream> reply;
  std::string error;
  bool failed = false;
  try {
    if (events_.logCall) events_.logCall(self, objectId, size);
    std::shared_ptr<IStub> stub = GetStub(objectId);
    if (stub) {
      reply = stub->Receive(message, self);
    } else if (events_.unknownObject) {
      reply = events_.unknownObject(message, self);
    }
  } catch (const std::exception& e) {
    failed = true;
    error = e.what();
  } catch (...) {
    failed = true;
    error = "unknown exception in the peer's stub";
  }
  SetCurrentChain(saved);
  message.reset();
  if (requestId == 0 || dead_) return false;
  if (failed) {
    if (error.size() > kMaxErrorText) error.resize(kMaxErrorText);
    Write(FrameKind::kError, requestId, 0, nullptr,
          std::vector<unsigned char>(error.begin(), error.end()));
  } else if (!reply) {
    Write(FrameKind::kNoReply, requestId, 0, nullptr);
  } else if (static_cast<std::uint32_t>(reply->Size()) > options_.frameLimit) {
    const std::string text =
        "reply of " + std::to_string(reply->Size()) + " bytes exceeds the frame limit";
    Write(FrameKind::kError, requestId, 0, nullptr,
          std::vector<unsigned char>(text.begin(), text.end()));
  } else {
    Write(FrameKind::kReply, requestId, 0, std::move(reply));
  }
  return true;
}

void Connection::LookForNextCall() {
  // Only a pool thread's own task: a call run inside a wait (this thread then still has the
  // waiting call's chain) returns to that wait.
  if (CurrentChain() != 0 || runningOn != nullptr || !SpinningOn()) return;
  Waiter& lookout = *lookout_;
  bool mine = false;  // this thread is the lookout
  struct Scope {
    Scope() { lookingOut = true; }
    ~Scope() { lookingOut = false; }
  } scope;
  for (;;) {
    const Clock::time_point answered = Clock::now();
    answeredAt_.store(answered.time_since_epoch().count(), std::memory_order_relaxed);
    const auto budget = callGaps_.Budget();
    {
      std::lock_guard<SpinningMutex> lock(mutex_);
      // One thread at a time: a call it did not run ends on another thread.
      if (lookout.taken != mine) return;
      // Not while no further thread can start: the other connections' calls need the threads
      // there are.
      const bool look = budget.count() > 0 && !dead_ && !pool_.AtBound();
      if (!look || (holder_.load(std::memory_order_relaxed) != &lookout &&
                    (waiters_ != nullptr || !TakeSocketLocked(lookout)))) {
        ReleaseSocketLocked(lookout);
        lookout.taken = false;
        LookoutTurn::Give(this);
        return;
      }
      lookout.taken = true;
      mine = true;
      lookout.parked = false;
      lookout.callCame = false;
    }
    // Tasks this thread was to take next must not wait for it.
    pool_.HandOff();
    // Until a call came, or the socket went, or reading is to pause (see Writing).
    const auto holding = [&] {
      return !lookout.callCame && !dead_ && holder_.load(std::memory_order_relaxed) == &lookout &&
             outBytes_.load(std::memory_order_relaxed) <= kPauseReadingAt;
    };
    if (LookoutTurn::Take(this)) {
      // The call may be microseconds away: poll for it first. A few connections at a time do
      // (LookoutTurn), so that polls do not take the processors from the threads that answer.
      const Clock::time_point until = answered + budget;
      while (holding() && Clock::now() < until) {
        ReadAvailable(&lookout);
        // Between reads the processor goes to any thread waiting for it here.
        if (!lookout.callCame) sched_yield();
      }
      if (!lookout.callCame) LookoutTurn::Give(this);
    }
    // Then sleep on the socket, as a thread of the peer's own would.
    const Clock::time_point until = answered + kLookoutFor;
    for (Clock::time_point now = Clock::now(); holding() && now < until; now = Clock::now()) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
      const timespec wait{static_cast<time_t>(left.count() / 1000000000),
                          static_cast<long>(left.count() % 1000000000)};
      pollfd socket{fd_, POLLIN, 0};
      ::ppoll(&socket, 1, &wait, nullptr);
      ReadAvailable(&lookout);
    }
    std::function<void()> call;
    {
      std::lock_guard<SpinningMutex> lock(mutex_);
      call = std::move(lookout.kept);
      lookout.kept = nullptr;
      if (call && holder_.load(std::memory_order_relaxed) == &lookout && !dead_) {
        // Held while the call runs, so the next one costs the loop nothing.
        ParkLocked(kParkedFor);
      } else {
        ReleaseSocketLocked(lookout);
        if (!call) lookout.taken = false;
      }
    }
    if (!call) {
      LookoutTurn::Give(this);
      return;
    }
    if (!lookout.leftAny) {
      call();
      continue;
    }
    // It runs the calls read with it too, unless a thread was woken for them meanwhile, and
    // sends their answers together (see Writing).
    lookout.leftAny = false;
    {
      struct Cork {
        explicit Cork(const Connection* c) { corkingFor = c; }
        ~Cork() { corkingFor = nullptr; }
      } cork(this);
      const Clock::time_point began = Clock::now();
      call();
      while (std::function<void()> next = pool_.TakeNext(tasks_)) {
        if (corkingFor != nullptr && Clock::now() - began > kHoldAnswersFor) {
          corkingFor = nullptr;  // not short after all: what was held back goes now
          FlushCorked();
        }
        next();
      }
    }
    FlushCorked();
  }
}

// --- writing ---------------------------------------------------------------------------------

bool Connection::Write(FrameKind kind, std::uint32_t requestId, std::uint64_t chain,
                       std::shared_ptr<ByteStream> stream, std::vector<unsigned char> bytes) {
  OutputQueue::Item item;
  item.header = MakeHeader(kind, 0, requestId, chain);
  item.stream = std::move(stream);
  item.bytes = std::move(bytes);
  if (dead_) return false;
  // Only the answers of the calls the lookout runs itself: one of a call nested in them may be
  // what the peer waits for to answer this thread's own call.
  if (corkingFor == this && IsAnswer(kind) && runningOn != nullptr &&
      runningOn->outer == nullptr) {
    {
      std::lock_guard<SpinningMutex> lock(handMutex_);
      corkedBytes_ += item.Size();
      corked_.push_back(std::move(item));
      corkedAny_.store(true, std::memory_order_seq_cst);
      if (corkedBytes_ < kCorkLimit) return true;
    }
    return FlushCorked();
  }
  return WriteOut(&item);
}

bool Connection::FlushCorked() {
  // A glance is enough: answers held back after it are the lookout's, which sends them itself
  // once its batch is done; a writer running meanwhile is told by WriteOut, as of a handed frame.
  if (!corkedAny_.load(std::memory_order_seq_cst)) return true;
  return WriteOut(nullptr);
}

bool Connection::WriteOut(OutputQueue::Item* item) {
  // A thread that finds another writing leaves its frame to it: the writer sends what came
  // meanwhile in one go, rather than each thread taking its turn at the socket (whose every
  // write also wakes the peer).
  bool own = item != nullptr;  // this thread's frame is still to be queued
  if (writing_.exchange(true, std::memory_order_seq_cst)) {
    {
      std::lock_guard<SpinningMutex> lock(handMutex_);
      if (own) handed_.push_back(std::move(*item));
      handedAny_.store(true, std::memory_order_seq_cst);
    }
    // The writer looks for handed frames after it says it stopped; if it stopped before this
    // frame came, this thread writes it.
    if (writing_.exchange(true, std::memory_order_seq_cst)) return true;
    own = false;
  }
  bool began;
  std::string fault;
  int writeError = 0;
  {
    std::lock_guard<SpinningMutex> lock(writeMutex_);
    const bool wasEmpty = out_.Empty();
    bool ok = true;
    for (;;) {
      // Frames handed over go before this thread's own: they may be this thread's earlier ones;
      // answers held back go before them, so that frames go out in the order they were made.
      if (handedAny_.load(std::memory_order_seq_cst) ||
          corkedAny_.load(std::memory_order_seq_cst)) {
        std::vector<OutputQueue::Item> batch;
        {
          std::lock_guard<SpinningMutex> handLock(handMutex_);
          if (corked_.empty()) {
            batch.swap(handed_);
          } else {
            batch.swap(corked_);
            corkedBytes_ = 0;
            corkedAny_.store(false, std::memory_order_seq_cst);
            for (auto& handed : handed_) batch.push_back(std::move(handed));
            handed_.clear();
          }
          handedAny_.store(false, std::memory_order_seq_cst);
        }
        if (ok) {
          for (auto& more : batch) out_.Queue(std::move(more));
          bool wrote;
          ok = out_.Flush(fd_, wrote);
          if (!ok) writeError = errno;
        }
        continue;
      }
      if (own) {
        own = false;
        if (ok) {
          ok = out_.Put(fd_, std::move(*item));
          if (!ok) writeError = errno;
        }
        continue;
      }
      writing_.store(false, std::memory_order_seq_cst);
      if (!handedAny_.load(std::memory_order_seq_cst) ||
          writing_.exchange(true, std::memory_order_seq_cst)) {
        break;
      }
    }
    if (!ok && writeError == 0) writeError = EIO;
    if (ok && out_.Bytes() > kMaxQueuedOutput) {
      fault = "more than " + std::to_string(kMaxQueuedOutput) + " bytes of output queued";
    }
    outBytes_.store(out_.Bytes(), std::memory_order_relaxed);
    began = wasEmpty && !out_.Empty();
    if (began) {
      writeSince_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      outPending_.store(true, std::memory_order_release);
    }
  }
  if (writeError != 0) {
    WriteFailed(writeError);
    return false;
  }
  if (!fault.empty()) {
    Fault(fault);
    return false;
  }
  if (began) {
    std::lock_guard<SpinningMutex> lock(mutex_);
    RefreshInterestLocked();
    RefreshDeadlineLocked();
  }
  return true;
}

void Connection::FlushOutput() {
  bool ok, wrote, drained;
  int error = 0;
  {
    std::lock_guard<SpinningMutex> lock(writeMutex_);
    ok = out_.Flush(fd_, wrote);
    if (!ok) error = errno;
    if (wrote) writeSince_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    outBytes_.store(out_.Bytes(), std::memory_order_relaxed);
    drained = out_.Empty();
    outPending_.store(!drained, std::memory_order_release);
  }
  if (!ok) {
    WriteFailed(error);
    return;
  }
  bool resume = false;
  {
    std::lock_guard<SpinningMutex> lock(mutex_);
    if (readPaused_ && outBytes_.load(std::memory_order_relaxed) < kResumeReadingAt) {
      readPaused_ = false;
      resume = true;
    }
    if (drained || resume) {
      RefreshInterestLocked();
      RefreshDeadlineLocked();
    }
  }
  if (resume) ReadAvailable(nullptr);
}
}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk
