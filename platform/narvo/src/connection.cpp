#include "connection.h"

#include "pool.h"
#include "routing.h"
#include "socketops.h"

#include <kep/trace.h>
#include <narvo/errors.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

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

void Trace(int line, const char* function, const std::string& text) {
  kep_trc_log(__FILE__, line, function, "NARVO", kep_trc_msg(text.c_str()));
}

// The connections whose calls this thread is running, innermost last.
thread_local std::vector<const Connection*> runningOn;
// Set while this thread is a lookout (LookForNextCall): the calls it runs return to it.
thread_local bool lookingOut = false;
// The connection whose answers this thread holds back while it runs calls read together (see
// Writing).
thread_local const Connection* corkingFor = nullptr;

bool IsAnswer(FrameKind kind) {
  return kind == FrameKind::kReply || kind == FrameKind::kNoReply || kind == FrameKind::kError;
}

struct RunningScope {
  explicit RunningScope(const Connection* c) { runningOn.push_back(c); }
  ~RunningScope() { runningOn.pop_back(); }
};

long long MicrosSince(Clock::time_point began) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began).count();
}

}  // namespace

// A caller blocked in Send. Lives on that caller's stack. Its fields are written under mutex_;
// `done` is also read without it (set last, after the reply). A waker holds `slot` by its
// pointer, so it may wake it after the waiter is gone.
struct Connection::Waiter {
  std::shared_ptr<ThreadSlot> slot;
  std::uint32_t id = 0;
  Waiter* next = nullptr;
  std::atomic<bool> done{false};
  bool gotReply = false;
  bool active = true;  // false while it runs a call of its chain: it cannot read then
  bool crowded = false;  // other callers waited on the connection when this one came
  // Used by the connection's lookout alone (LookForNextCall, lookout_), never a waiter. Written
  // by the lookout's own thread alone (it reads as `self`): a call came, and the first one, for
  // it to run (`kept`); calls after it were left in the pool for it (`leftAny`). Under mutex_: it
  // holds the socket but runs a call (`parked`), so a caller may take the socket from it; a
  // thread is the lookout (`taken`).
  bool callCame = false;
  std::function<void()> kept;
  bool leftAny = false;
  bool parked = false;
  bool taken = false;
  Frame reply;
};

// A call read and not yet run, as the task that runs it: each one not yet answered is counted in
// callsInFlight_ (the task itself, so that a task costs one allocation).
struct Connection::PendingCall {
  std::shared_ptr<Connection> connection;  // empty once moved from
  Frame frame;

  // The count for it is taken already.
  PendingCall(std::shared_ptr<Connection> c, Frame&& f)
      : connection(std::move(c)), frame(std::move(f)) {}
  PendingCall(const PendingCall& other) : connection(other.connection), frame(other.frame) {
    connection->callsInFlight_.fetch_add(1);
  }
  PendingCall(PendingCall&& other) noexcept = default;
  PendingCall& operator=(const PendingCall&) = delete;
  PendingCall& operator=(PendingCall&&) = delete;
  ~PendingCall() {
    if (connection) connection->CallDone();
  }
  void operator()() {
    // Answered: its count goes now, so the peer's next call finds none in flight.
    const std::shared_ptr<Connection> c = std::move(connection);
    const bool answered = c->RunCall(frame);
    c->CallDone();
    if (answered && !lookingOut) c->LookForNextCall();
  }
};

std::shared_ptr<Connection> Connection::Create(int fd, ConnectionOptions options,
                                               ConnectionEvents events,
                                               std::vector<unsigned char> received) {
  MarkParentOnly(fd);
  std::shared_ptr<Connection> c(new Connection(fd, std::move(options), std::move(events)));
  if (!received.empty()) c->decoder_.Append(received.data(), received.size());
  return c;
}

Connection::Connection(int fd, ConnectionOptions options, ConnectionEvents events)
    : fd_(fd),
      generation_(ForkGeneration()),
      options_(std::move(options)),
      events_(std::move(events)),
      loop_(EventLoop::Instance()),
      pool_(ThreadPool::Instance()),
      tasks_(std::make_shared<TaskQueue>()),
      decoder_(options_.frameLimit),
      lookout_(new Waiter) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  uid_t uid;
  pid_t pid;
  loopback_ = PeerCredentials(fd, uid, pid) && pid == ::getpid();
}

Connection::~Connection() {
  LookoutTurn::Give(this);
  std::uint64_t key;
  {
    std::lock_guard<SpinningMutex> lock(mutex_);
    key = key_;
    key_ = 0;
  }
  if (key != 0) loop_.Remove(fd_, key);
  CloseParentOnly(fd_);
}

void Connection::SetRootStub(std::shared_ptr<IStub> stub, const std::string& interfaceName) {
  registry_.SetRoot(std::move(stub), interfaceName);
}

bool Connection::SendFrame(FrameKind kind, const std::vector<unsigned char>& payload) {
  return Write(kind, 0, 0, nullptr, payload);
}

bool Connection::Start() {
  if (!pool_.EnsureLooper()) {
    Close("no thread can be had to serve it", true);
    return false;
  }
  std::string failure;
  {
    std::lock_guard<SpinningMutex> lock(mutex_);
    if (dead_) return false;
    interest_ = EPOLLIN | EPOLLRDHUP;
    key_ = loop_.Add(fd_, interest_, weak_from_this());
    if (key_ == 0) {
      interest_ = 0;
      failure = std::string("the event loop refused it: ") + std::strerror(errno);
    }
  }
  if (!failure.empty()) {
    Close(failure, true);
    return false;
  }
  // Bytes that came with the hello are routed now; later ones come as events.
  ReadAvailable(nullptr);
  return IsAlive();
}

// --- calls out -----------------------------------------------------------------------------

std::shared_ptr<ByteStream> Connection::Allocate(int size) {
  if (size > 0 && static_cast<std::uint32_t>(size) > options_.frameLimit) {
    throw StreamError("message of " + std::to_string(size) + " bytes exceeds the frame limit of " +
                      std::to_string(options_.frameLimit));
  }
  return std::make_shared<ByteStream>(size, kHeaderSize);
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
    Trace(__LINE__, "zelk::proglibs::narvo::Connection::Send",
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
      return std::make_shared<ByteStream>(std::move(reply.bytes), kHeaderSize);
    case FrameKind::kError:
      throw RemoteError(std::string(reply.bytes.begin() + kHeaderSize, reply.bytes.end()));
    default:
      throw RemoteError("the peer gave no reply to the call (no stub took it)");
  }
}

bool Connection::TakeSocketLocked(Waiter& waiter) {
  Waiter* holder = holder_.load(std::memory_order_relaxed);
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
      failure = e.what();  // a buffer that could not be had: this connection ends, not the caller
    }
    readMutex_.unlock();
    if (!failure.empty()) {
      Fault("cannot go on reading it: " + failure);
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
        if (ChainTable::Instance().Deliver(chain, task, onlyOn)) return;
      }
      if (self == lookout_.get()) {
        // The lookout runs it (LookForNextCall), and those read with it next.
        if (!self->kept) {
          self->kept = std::move(task);
          return;
        }
        self->leftAny = true;
        if (!pool_.PostNext(tasks_, std::move(task))) {
          Fault("no thread can be had to run its calls");
        }
        return;
      }
      if (!pool_.Post(tasks_, std::move(task))) Fault("no thread can be had to run its calls");
      return;
    }
    default:
      Fault("unexpected hello on an open connection");
      return;
  }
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
  return std::find(runningOn.begin(), runningOn.end(), this) != runningOn.end();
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
  if (CurrentChain() != 0 || !runningOn.empty() || !SpinningOn()) return;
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
      // The call may be microseconds away: poll for it first. One connection at a time does,
      // so that polls do not take the processors from the threads that answer.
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
  if (corkingFor == this && IsAnswer(kind) && runningOn.size() == 1) {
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

void Connection::RefreshInterestLocked() {
  if (key_ == 0) return;
  std::uint32_t want = 0;
  if (!dead_) {
    if (holder_.load(std::memory_order_relaxed) == nullptr && !readPaused_) {
      want |= EPOLLIN | EPOLLRDHUP;
    }
    if (outPending_.load(std::memory_order_acquire)) want |= EPOLLOUT;
  }
  if (want == interest_) return;
  interest_ = want;
  loop_.Modify(fd_, key_, want);
}

void Connection::RefreshDeadlineLocked() {
  if (key_ == 0) return;
  Clock::time_point next{};
  if (frameSince_ != Clock::time_point{}) next = frameSince_ + kFrameTime;
  if (lookout_->parked && (next == Clock::time_point{} || parkedUntil_ < next)) {
    next = parkedUntil_;
  }
  if (outPending_.load(std::memory_order_acquire)) {
    const Clock::time_point write =
        Clock::time_point(Clock::duration(writeSince_.load(std::memory_order_relaxed))) +
        kWriteProgressTime;
    if (next == Clock::time_point{} || write < next) next = write;
  }
  if (next == deadline_) return;
  deadline_ = next;
  if (next == Clock::time_point{}) {
    loop_.ClearDeadline(key_);
  } else {
    loop_.SetDeadline(key_, next);
  }
}

// --- events of the loop ------------------------------------------------------------------------

void Connection::OnEvents(std::uint32_t events) {
  if ((events & EPOLLOUT) != 0) FlushOutput();
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
    ReadAvailable(nullptr, (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
  }
}

void Connection::OnDeadline() {
  const Clock::time_point now = Clock::now();
  std::string why;
  bool released = false;
  {
    std::lock_guard<SpinningMutex> lock(mutex_);
    deadline_ = Clock::time_point{};
    if (lookout_->parked && holder_.load(std::memory_order_relaxed) == lookout_.get() &&
        now >= parkedUntil_) {
      // Parked too long (a long call of the lookout's, a caller that stopped): the loop reads
      // the socket again, and the answers the lookout held back go out.
      ReleaseSocketLocked(*lookout_);
      released = true;
    }
    if (frameSince_ != Clock::time_point{} && now - frameSince_ >= kFrameTime) {
      why = "a frame was not complete within " + std::to_string(kFrameTime.count()) + " s";
    } else {
      const Clock::time_point since(Clock::duration(writeSince_.load(std::memory_order_relaxed)));
      if (outPending_.load(std::memory_order_acquire) && now - since >= kWriteProgressTime) {
        why = "the peer took none of its " + std::to_string(outBytes_.load()) +
              " bytes of queued output for " + std::to_string(kWriteProgressTime.count()) + " s";
      }
    }
    if (why.empty()) RefreshDeadlineLocked();
  }
  if (!why.empty()) {
    Fault(why);
    return;
  }
  if (released) FlushCorked();
}

void Connection::OnFailure(const char* what) {
  Fault(std::string("cannot go on serving it: ") + what);
}

// --- the end of a connection ------------------------------------------------------------------

void Connection::WriteFailed(int error) {
  if (error == EPIPE || error == ECONNRESET) {
    Close("peer closed the connection", false);  // gone, as when a read finds the end
  } else {
    Fault(std::string("write failed: ") + std::strerror(error));
  }
}

void Connection::Fault(const std::string& why) {
  if (dead_) return;
  Close(why, true);
}

void Connection::Close(const std::string& why, bool trace) {
  std::uint64_t key;
  {
    std::lock_guard<SpinningMutex> lock(mutex_);
    if (dead_.exchange(true)) return;
    for (Waiter* waiter = waiters_; waiter != nullptr;) {
      Waiter* next = waiter->next;  // a waiter that is done may go at once
      std::shared_ptr<ThreadSlot> slot = waiter->slot;
      waiter->done.store(true, std::memory_order_seq_cst);
      slot->Wake();
      waiter = next;
    }
    waiters_ = nullptr;
    // A holder not yet done was among the waiters just woken; one that is done may be gone.
    holder_.store(nullptr, std::memory_order_seq_cst);
    lookout_->parked = false;
    key = key_;
    key_ = 0;
  }
  if (trace) {
    Trace(__LINE__, "zelk::proglibs::narvo::Connection::Close",
          "connection " + options_.peerName + " closed: " + why);
  } else if (trace_enabled(2) != 0) {
    Trace(__LINE__, "zelk::proglibs::narvo::Connection::Close",
          "connection " + options_.peerName + " ended: " + why);
  }
  ::shutdown(fd_, SHUT_RDWR);  // the peer sees the end now
  LookoutTurn::Give(this);
  if (key != 0) loop_.Remove(fd_, key);
  MaybeEnd();
}

void Connection::MaybeEnd() {
  {
    std::lock_guard<SpinningMutex> lock(mutex_);
    if (!dead_ || callsInFlight_.load() > 0 || endPosted_) return;
    endPosted_ = true;
  }
  std::shared_ptr<Connection> self;
  try {
    self = shared_from_this();
  } catch (const std::bad_weak_ptr&) {
    return;  // being destroyed: its members go with it
  }
  if (!pool_.Post(tasks_, [self] { self->End(); })) End();
}

void Connection::End() {
  {
    ObjectRegistry::Contents contents = registry_.Close();
    // The stubs and what only they held go here, on a runtime thread, outside every lock.
  }
  if (events_.disconnected) {
    try {
      events_.disconnected(shared_from_this());
    } catch (...) {
    }
  }
  std::lock_guard<SpinningMutex> lock(mutex_);
  ended_ = true;
  endedWake_.notify_all();
}

bool Connection::WaitEnded(std::chrono::milliseconds limit) {
  std::unique_lock<SpinningMutex> lock(mutex_);
  return endedWake_.wait_for(lock, limit, [this] { return ended_; });
}

// --- registries ------------------------------------------------------------------------------

unsigned char Connection::GetModuleId(std::string moduleName) {
  auto it = options_.moduleIds.find(moduleName);
  return it == options_.moduleIds.end() ? 0 : it->second;
}

bool Connection::IsServer() const { return options_.isServer; }

std::shared_ptr<IStub> Connection::GetStub(int objectId) { return registry_.GetStub(objectId); }

std::shared_ptr<IStub> Connection::GetOrCreateStub(void* object, std::string interfaceName,
                                                   StubFactory factory) {
  return registry_.GetOrCreateStub(object, std::move(interfaceName), factory, shared_from_this());
}

std::shared_ptr<IProxy> Connection::GetOrCreateProxy(int objectId, ProxyFactory factory) {
  return registry_.GetOrCreateProxy(objectId, factory, shared_from_this());
}

void Connection::RemoveProxy(int objectId) { registry_.RemoveProxy(objectId); }

void Connection::DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                            std::string) {
  if (!stub) return;
  if (registry_.DecreaseStubReferenceCount(stub, count) != ObjectRegistry::Release::kDone) {
    Trace(__LINE__, "zelk::proglibs::narvo::Connection::DecreaseStubReferenceCount",
          "refused a release of " + std::to_string(count) + " references to object " +
              std::to_string(stub->GetObjectId()) + " from " + options_.peerName);
  }
}

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk
