#include "connection.h"

#include <kep/trace.h>
#include <narvo/errors.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <thread>

namespace zelk {
namespace proglibs {
namespace narvo {

namespace {

constexpr std::size_t kMaxErrorText = 64 * 1024;
// How long one blocking read waits before its reader looks around (linger, mailbox).
constexpr int kReadSliceMs = 20;
// The longest a waiter that is not reading looks for its reply before it sleeps.
constexpr int kMaxSpinUs = 200;
// The longest a reader polls the socket before it blocks in a read.
constexpr int kMaxReadSpinUs = 50;
// Waits longer than this count as this long in the connection's typical wait.
constexpr int kWaitSampleCapUs = 10000;
// Ticks without a brief release after which the poll thread stops ticking a connection.
constexpr int kQuietTicks = 100;

// Started connections of this process that have not ended. While there is one, no other reader
// can hand a waiting thread a call, so a reading caller need not watch its mailbox's eventfd;
// one that started to read unwatched notices a later delivery within kReadSliceMs.
std::atomic<int> liveConnections{0};

void Trace(int line, const char* function, const std::string& text) {
  kep_trc_log(__FILE__, line, function, "NARVO", kep_trc_msg(text.c_str()));
}

}  // namespace

// A caller blocked in Send. Lives on that caller's stack; `next` is guarded by mutex_, the other
// fields by its slot's mutex. `active` is false while the thread runs a call of its chain, when
// it cannot read.
struct Connection::Waiter {
  ThreadSlot* slot = nullptr;
  std::uint32_t id = 0;
  Waiter* next = nullptr;
  std::atomic<bool> done{false};
  std::atomic<bool> hasRole{false};
  bool active = true;
  bool gotReply = false;
  ReadResult reply;
};

std::shared_ptr<Connection> Connection::Create(int fd, ConnectionOptions options,
                                               ConnectionEvents events) {
  return std::shared_ptr<Connection>(new Connection(fd, std::move(options), std::move(events)));
}

Connection::Connection(int fd, ConnectionOptions options, ConnectionEvents events)
    : fd_(fd),
      options_(std::move(options)),
      events_(std::move(events)),
      reader_(options_.frameLimit) {
  ucred peer{};
  socklen_t size = sizeof peer;
  loopback_ = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
              peer.pid == ::getpid();
}

Connection::~Connection() {
  if (polled_.exchange(false)) Poller::Instance().Remove(fd_, pollKey_);
  if (counted_ && !dead_) liveConnections.fetch_sub(1);
  ::close(fd_);
}

void Connection::SetRootStub(std::shared_ptr<IStub> stub, const std::string& interfaceName) {
  if (!stub) return;
  std::lock_guard<std::mutex> lock(registryMutex_);
  StubKey key(stub->GetObjectPointer(), interfaceName);
  stubIds_[key] = 0;
  stubs_[0] = StubEntry{std::move(stub), key};
}

void Connection::Start() {
  timeval slice{};
  slice.tv_usec = kReadSliceMs * 1000;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
  pollKey_ = Poller::Instance().Add(fd_, weak_from_this());
  polled_ = true;
  Handoff handoff;
  {
    Locked lock(mutex_);
    if (dead_) return;
    counted_ = true;
    liveConnections.fetch_add(1);
    handoff = PassRoleLocked(false);
  }
  Complete(handoff);
}

std::size_t Connection::StubCount() {
  std::lock_guard<std::mutex> lock(registryMutex_);
  return stubs_.size();
}

std::size_t Connection::ProxyEntryCount() {
  std::lock_guard<std::mutex> lock(registryMutex_);
  return proxies_.size();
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
  if (dead_) return nullptr;
  auto self = shared_from_this();
  const std::uint64_t outer = CurrentChain();
  const std::uint64_t chain = outer != 0 ? outer : NewChain();
  if (!waitForReply) {
    if (!WriteMessage(FrameKind::kCall, 0, chain, stream)) Fault("write failed");
    return nullptr;
  }

  ThreadSlot& slot = CurrentSlot();
  Waiter waiter;
  waiter.slot = &slot;
  std::uint32_t id = nextRequest_.fetch_add(1);
  if (id == 0) id = nextRequest_.fetch_add(1);
  waiter.id = id;
  bool haveRole;
  bool disarm = false;
  {
    Locked lock(mutex_);
    if (dead_) return nullptr;
    waiter.next = waiters_;
    waiters_ = &waiter;
    // Taken before writing, so that the reply is read by this thread.
    haveRole = TakeRoleLocked(Role::kWaiter, disarm);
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
      Locked lock(self.mutex_);
      for (Waiter** link = &self.waiters_; *link != nullptr; link = &(*link)->next) {
        if (*link == &waiter) {
          *link = waiter.next;
          break;
        }
      }
    }
  } unwind{*this, entry, waiter, outer};
  SetCurrentChain(chain);
  if (!WriteMessage(FrameKind::kCall, id, chain, stream)) Fault("write failed");
  // Nobody else arms the poll thread while this thread holds the role, so the disarm can wait
  // until the call is on its way.
  if (disarm) Poller::Instance().Disarm(fd_, pollKey_);
  Wait(waiter, haveRole);
  if (ChainTable::Instance().Leave(entry)) {
    // Calls of this chain that arrived just before it let go of this thread.
    for (;;) {
      std::function<void()> call;
      {
        Locked lock(slot.mutex);
        if (slot.mailbox.empty()) break;
        call = std::move(slot.mailbox.front());
        slot.mailbox.pop_front();
      }
      call();
    }
  }
  SetCurrentChain(outer);

  if (!waiter.gotReply) return nullptr;
  ReadResult& reply = waiter.reply;
  switch (static_cast<FrameKind>(reply.header.kind)) {
    case FrameKind::kReply:
      return std::make_shared<ByteStream>(std::move(reply.buffer), kHeaderSize);
    case FrameKind::kError:
      throw RemoteError(std::string(reply.buffer.begin() + kHeaderSize, reply.buffer.end()));
    default:
      throw RemoteError("the peer gave no reply to the call (no stub took it)");
  }
}

// A waiter that is not reading is woken by the reader, which costs both sides a system call and
// the waiter a scheduler wake-up. With several calls in flight the reply or the role often comes
// within microseconds, so the waiter looks for a while before it sleeps: a little longer than
// calls on this connection took lately, and not at all where they take long (a sleep is cheap
// next to them, and spinning would only burn a processor).
int Connection::SpinBudgetUs(int limit) const {
  if (!SpinningPays()) return 0;
  const int typical = typicalWaitUs_.load(std::memory_order_relaxed);
  if (typical > kMaxSpinUs) return 0;
  return std::min(limit, 2 * typical + 10);
}

void Connection::SpinUntilWoken(const Waiter& waiter) {
  const int budget = SpinBudgetUs(kMaxSpinUs);
  if (budget == 0) return;
  SpinUntil(std::chrono::microseconds(budget), [&] {
    return waiter.done.load(std::memory_order_acquire) ||
           waiter.hasRole.load(std::memory_order_acquire) ||
           waiter.slot->delivered.load(std::memory_order_acquire);
  });
}

void Connection::NoteWait(std::chrono::steady_clock::time_point began) {
  const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - began)
                          .count();
  const int sample = static_cast<int>(std::min<long long>(waited, kWaitSampleCapUs));
  // A running average over about the last eight waits; racing updates only blur it.
  const int typical = typicalWaitUs_.load(std::memory_order_relaxed);
  typicalWaitUs_.store(typical + (sample - typical) / 8, std::memory_order_relaxed);
}

void Connection::Wait(Waiter& waiter, bool haveRole) {
  ThreadSlot& slot = *waiter.slot;
  ReadResult frame;
  // How long the call takes sets how long later waiters spin.
  const bool timed = SpinningPays();
  std::chrono::steady_clock::time_point began;
  if (timed) began = std::chrono::steady_clock::now();
  for (;;) {
    std::function<void()> call;
    bool done;
    // Watch the mailbox's eventfd while reading only when another connection could deliver.
    const bool watch = liveConnections.load(std::memory_order_relaxed) > 1;
    if (!haveRole) SpinUntilWoken(waiter);
    {
      SpinLock(slot.mutex);
      std::unique_lock<std::mutex> lock(slot.mutex, std::adopt_lock);
      if (!haveRole) {
        slot.wake.wait(lock,
                       [&] { return waiter.done || waiter.hasRole || !slot.mailbox.empty(); });
      }
      slot.delivered.store(false, std::memory_order_relaxed);  // the mailbox is looked at now
      if (waiter.hasRole) {
        waiter.hasRole = false;
        haveRole = true;
      }
      done = waiter.done;
      if (!done && !slot.mailbox.empty()) {
        call = std::move(slot.mailbox.front());
        slot.mailbox.pop_front();
        waiter.active = false;  // not offered the role while it runs the call
      } else if (!done) {
        slot.reading = watch;
      }
    }
    if (done) {
      if (timed) NoteWait(began);
      if (haveRole) {
        DrainBuffered(slot);
        ReleaseRole(true);
      }
      return;
    }
    if (call) {
      if (haveRole) ReleaseRole(true);
      call();
      {
        Locked lock(slot.mutex);
        waiter.active = true;
      }
      haveRole = TryTakeRole(Role::kWaiter);
      continue;
    }
    // Holding the role: read until a frame is whole or a call of this chain arrives elsewhere.
    Got got = watch ? ReadAsRole(frame, slot.wakeFd, true, 0)
                    : ReadAsRole(frame, -1, true, SpinBudgetUs(kMaxReadSpinUs));
    if (watch) {
      Locked lock(slot.mutex);
      slot.reading = false;
    }
    if (got == Got::kFailed) {
      haveRole = false;
      continue;
    }
    if (got != Got::kFrame) continue;
    std::function<void()> task;
    switch (Route(frame, &slot, task)) {
      case Handled::kDone:
        break;
      case Handled::kFailed:
        haveRole = false;
        break;
      case Handled::kRunCall:
        // A call of no chain blocked here: this thread keeps waiting for its own reply.
        ThreadPool::Instance().Post(task ? std::move(task) : CallTask(frame));
        break;
      case Handled::kOwnChain: {
        bool queued;
        {
          Locked lock(slot.mutex);
          queued = !slot.mailbox.empty();  // earlier calls of the chain go first
          if (queued) {
            slot.mailbox.push_back(CallTask(frame));
          } else {
            waiter.active = false;
          }
        }
        if (queued) break;
        ReleaseRole(true);
        RunCall(frame);
        {
          Locked lock(slot.mutex);
          waiter.active = true;
        }
        haveRole = TryTakeRole(Role::kWaiter);
        break;
      }
    }
  }
}

void Connection::DrainBuffered(ThreadSlot& slot) {
  ReadResult frame;
  while (reader_.HasFrame()) {
    if (ReadAsRole(frame, -1, false, 0) != Got::kFrame) return;
    std::function<void()> task;
    switch (Route(frame, &slot, task)) {
      case Handled::kDone:
        break;
      case Handled::kFailed:
        return;
      case Handled::kRunCall:
        ThreadPool::Instance().Post(task ? std::move(task) : CallTask(frame));
        break;
      case Handled::kOwnChain: {
        // Run once this thread has left its Send (the mailbox is drained after Leave).
        Locked lock(slot.mutex);
        slot.mailbox.push_back(CallTask(frame));
        break;
      }
    }
  }
}

// --- the reading role ------------------------------------------------------------------------

bool Connection::TakeRoleLocked(Role as, bool& disarm) {
  if (dead_) return false;
  if (role_ == Role::kNone || (role_ == Role::kPool && !leadStarted_)) {
    // A pool reader that has not started yet is simply superseded.
    role_ = as;
    leadStarted_ = true;
    ++leadToken_;
    disarm = armed_;
    armed_ = false;
    return true;
  }
  return false;
}

bool Connection::TryTakeRole(Role as) {
  bool disarm = false;
  bool taken;
  {
    Locked lock(mutex_);
    taken = TakeRoleLocked(as, disarm);
  }
  if (disarm) Poller::Instance().Disarm(fd_, pollKey_);
  return taken;
}

void Connection::ReleaseRole(bool briefly) {
  Handoff handoff;
  {
    Locked lock(mutex_);
    handoff = PassRoleLocked(briefly);
  }
  Complete(handoff);
}

void Connection::Complete(const Handoff& handoff) {
  if (handoff.wake != nullptr) handoff.wake->wake.notify_all();
  if (handoff.lead != 0) {
    std::weak_ptr<Connection> weak = weak_from_this();
    const std::uint64_t token = handoff.lead;
    ThreadPool::Instance().Post([weak, token] {
      if (auto self = weak.lock()) self->Lead(token);
    });
  }
}

bool Connection::OfferToWaiterLocked(Handoff& handoff) {
  for (Waiter* other = waiters_; other != nullptr; other = other->next) {
    ThreadSlot* slot = other->slot;
    {
      Locked lock(slot->mutex);
      if (!other->active || other->done || other->hasRole) continue;
      other->hasRole = true;
    }
    role_ = Role::kWaiter;
    handoff.wake = slot;
    return true;
  }
  return false;
}

Connection::Handoff Connection::PassRoleLocked(bool briefly) {
  Handoff handoff;
  if (dead_) {
    role_ = Role::kNone;
    return handoff;
  }
  if (OfferToWaiterLocked(handoff)) return handoff;
  if (reader_.HasFrame()) {
    handoff.lead = PostLeadLocked();  // data is here already: a reader now
    return handoff;
  }
  // Nobody reads: the poll thread starts a reader when data arrives.
  role_ = Role::kNone;
  if (!briefly) {
    reader_.Trim();  // an idle connection keeps no buffer
    armed_ = true;
    Poller::Instance().Arm(fd_, pollKey_);
    return handoff;
  }
  // Arming costs a system call on every call; most holders are back before a tick has passed.
  ++releases_;
  if (!ticked_) {
    ticked_ = true;
    Poller::Instance().Tick(weak_from_this());
  }
  return handoff;
}

bool Connection::OnTick() {
  Locked lock(mutex_);
  if (dead_) {
    ticked_ = false;
    return false;
  }
  const bool fresh = releases_ != releasesSeen_;
  releasesSeen_ = releases_;
  if (role_ == Role::kNone && !armed_) {
    if (!fresh) {
      // Left without a reader for a whole tick. Nobody holds the role, so the buffer is free.
      reader_.Trim();
      armed_ = true;
      Poller::Instance().Arm(fd_, pollKey_);
    }
    quietTicks_ = 0;
    return true;
  }
  if (fresh) {
    quietTicks_ = 0;
    return true;
  }
  if (++quietTicks_ < kQuietTicks) return true;
  ticked_ = false;
  return false;
}

std::uint64_t Connection::PostLeadLocked() {
  role_ = Role::kPool;
  leadStarted_ = false;
  return ++leadToken_;
}

void Connection::OnReadable() {
  Handoff handoff;
  {
    Locked lock(mutex_);
    if (dead_ || role_ != Role::kNone) return;
    armed_ = false;
    handoff.lead = PostLeadLocked();
  }
  Complete(handoff);
}

void Connection::Lead(std::uint64_t token) {
  {
    Locked lock(mutex_);
    if (dead_ || role_ != Role::kPool || leadToken_ != token || leadStarted_) return;
    leadStarted_ = true;
  }
  ReadOn();
}

void Connection::ReadOn() {
  int idleMs = 0;
  ReadResult frame;
  for (;;) {
    // Linger, though not while other work waits for a pool thread.
    const bool linger = reader_.HasFrame() ||
                        (options_.lingerMs > 0 && ThreadPool::Instance().Backlog() == 0);
    // While calls of this connection are queued or running, more frames are on their way: poll
    // for them a little before blocking.
    const int spinUs =
        callsInProgress_.load(std::memory_order_relaxed) > 0 && SpinningPays() ? kMaxReadSpinUs
                                                                                : 0;
    Got got = ReadAsRole(frame, -1, linger, spinUs);
    if (got == Got::kFailed) return;
    if (got != Got::kFrame) {
      idleMs += kReadSliceMs;
      if (!linger || idleMs >= options_.lingerMs) {
        ReleaseRole(false);
        return;
      }
      continue;
    }
    idleMs = 0;
    std::function<void()> task;
    Handled handled = Route(frame, nullptr, task);
    if (handled == Handled::kFailed) return;
    if (handled == Handled::kDone) continue;
    if (task) {
      // Made for a thread of its chain that has just left its Send: the pool runs it.
      ThreadPool::Instance().Post(std::move(task));
      continue;
    }
    if (reader_.HasFrame()) {
      // More is buffered: this call goes to the pool and reading goes on at once.
      ThreadPool::Instance().Post(CallTask(frame));
      continue;
    }
    // The thread that read the call runs it, and reads on afterwards unless the role was taken.
    // A pool thread that spins for work reads meanwhile; with none, reading pauses for the call.
    if (ThreadPool::Instance().SpareSpinner()) {
      Handoff handoff;
      {
        Locked lock(mutex_);
        handoff.lead = PostLeadLocked();
      }
      Complete(handoff);
    } else {
      ReleaseRole(true);
    }
    RunCall(frame);
    if (!TryTakeRole(Role::kPool)) return;
  }
}

// --- incoming frames -------------------------------------------------------------------------

Connection::Got Connection::ReadAsRole(ReadResult& frame, int wakeFd, bool wait, int spinUs) {
  for (;;) {
    switch (reader_.Next(frame)) {
      case FrameReader::Parse::kFrame:
        return Got::kFrame;
      case FrameReader::Parse::kBad:
        Fault(Describe(frame.status));
        return Got::kFailed;
      case FrameReader::Parse::kNeedMore:
        break;
    }
    if (wakeFd >= 0) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (fds[1].revents != 0) {
        std::uint64_t count;
        ssize_t r = ::read(wakeFd, &count, sizeof count);
        (void)r;
        return Got::kWoken;
      }
    }
    long got = wait && spinUs > 0 ? PollFill(spinUs) : reader_.Fill(fd_, wait);
    if (got > 0) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !dead_) return Got::kIdle;
    if (dead_ || (got == 0 && !reader_.Partial())) {
      Close("peer closed the connection", false);
    } else if (got == 0) {
      Fault(Describe(ReadStatus::kTruncated));
    } else {
      Fault(Describe(ReadStatus::kError) + ": " + std::strerror(errno));
    }
    return Got::kFailed;
  }
}

// Reads without blocking for up to `spinUs`, then blocks. A thread that blocks in a read is
// woken by the kernel when data arrives, which on these machines costs about as much as the
// whole round trip; a reply or call that comes within microseconds is cheaper to poll for.
long Connection::PollFill(int spinUs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(spinUs);
  do {
    const long got = reader_.Fill(fd_, false);
    if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return got;
    for (int i = 0; i < 16; ++i) CpuRelax();
  } while (std::chrono::steady_clock::now() < until);
  return reader_.Fill(fd_, true);
}

Connection::Handled Connection::Route(ReadResult& frame, const ThreadSlot* self,
                                      std::function<void()>& task) {
  switch (static_cast<FrameKind>(frame.header.kind)) {
    case FrameKind::kReply:
    case FrameKind::kNoReply:
    case FrameKind::kError:
      if (!DeliverReply(frame)) {
        Fault("reply to unknown request id " + std::to_string(frame.header.requestId));
        return Handled::kFailed;
      }
      return Handled::kDone;
    case FrameKind::kCall: {
      if (frame.header.length < sizeof(std::int32_t)) {
        Fault("call of " + std::to_string(frame.header.length) + " bytes has no object id");
        return Handled::kFailed;
      }
      const std::uint64_t chain = frame.header.chainId;
      // Both ends in this process: the chain's own thread may be the caller of this very call, so
      // only a thread waiting on this end takes it.
      const void* onlyOn = loopback_ ? this : nullptr;
      if (chain != 0) {
        ThreadSlot* owner = ChainTable::Instance().Owner(chain, onlyOn);
        if (owner != nullptr && owner == self) return Handled::kOwnChain;
        if (owner != nullptr) {
          task = CallTask(frame);
          if (ChainTable::Instance().Deliver(chain, task, onlyOn)) return Handled::kDone;
        }
      }
      return Handled::kRunCall;
    }
    default:
      Fault("unexpected hello on an open connection");
      return Handled::kFailed;
  }
}

bool Connection::DeliverReply(ReadResult& frame) {
  Locked lock(mutex_);
  Waiter** link = &waiters_;
  while (*link != nullptr && (*link)->id != frame.header.requestId) link = &(*link)->next;
  Waiter* waiter = *link;
  if (waiter == nullptr) return false;
  *link = waiter->next;
  ThreadSlot* slot = waiter->slot;
  {
    Locked slotLock(slot->mutex);
    waiter->reply = std::move(frame);
    waiter->gotReply = true;
    waiter->done = true;
  }
  // Outside the slot's lock, so that the waiter does not wake into it; the waiter may be gone
  // by now, its slot is not.
  slot->wake.notify_all();
  return true;
}

namespace {
// Counts itself in `calls` while it lives.
class Counted {
 public:
  explicit Counted(std::atomic<int>& calls) : calls_(calls) {
    calls_.fetch_add(1, std::memory_order_relaxed);
  }
  ~Counted() { calls_.fetch_sub(1, std::memory_order_relaxed); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 private:
  std::atomic<int>& calls_;
};
}  // namespace

// A call read and not yet run: counted in callsInProgress_ until it has run or was dropped.
struct Connection::PendingCall {
  std::shared_ptr<Connection> connection;
  ReadResult frame;
  Counted counted;
  PendingCall(std::shared_ptr<Connection> c, ReadResult&& f)
      : connection(std::move(c)), frame(std::move(f)), counted(connection->callsInProgress_) {}
};

std::function<void()> Connection::CallTask(ReadResult& frame) {
  auto call = std::make_shared<PendingCall>(shared_from_this(), std::move(frame));
  return [call]() mutable {
    std::shared_ptr<Connection> connection = call->connection;
    connection->RunCall(call->frame);
    call.reset();  // done: no longer counted
    // A pool thread (one in no Send of its own) reads on if nobody does: a waiter that was
    // reading may have let the role go briefly just before its Send returned, and would not be
    // back for the connection's next frame.
    if (CurrentChain() == 0 && connection->TryTakeRole(Role::kPool)) connection->ReadOn();
  };
}

void Connection::RunCall(ReadResult& frame) {
  const Counted running(callsInProgress_);
  const std::uint32_t requestId = frame.header.requestId;
  const std::uint64_t chain = frame.header.chainId;
  const int size = static_cast<int>(frame.header.length);
  auto self = shared_from_this();
  auto message = std::make_shared<ByteStream>(std::move(frame.buffer), kHeaderSize);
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
  if (requestId == 0 || dead_) return;
  bool written;
  if (failed) {
    if (error.size() > kMaxErrorText) error.resize(kMaxErrorText);
    written = WriteText(FrameKind::kError, requestId, error);
  } else if (!reply) {
    written = WriteText(FrameKind::kNoReply, requestId, std::string());
  } else if (static_cast<std::uint32_t>(reply->Size()) > options_.frameLimit) {
    written = WriteText(FrameKind::kError, requestId,
                        "reply of " + std::to_string(reply->Size()) +
                            " bytes exceeds the frame limit");
  } else {
    written = WriteMessage(FrameKind::kReply, requestId, 0, reply);
  }
  if (!written) Fault("write failed");
}

// A frame to write: its header, and the bytes it owns until they are written.
struct Connection::Outgoing {
  WireHeader header{};
  std::shared_ptr<ByteStream> stream;  // the payload, or empty
  std::vector<unsigned char> text;     // the payload when `stream` is empty
  Outgoing* next = nullptr;

  // One or two parts: the header goes into the stream's headroom when it has some.
  int Parts(iovec* parts) {
    unsigned char* payload;
    std::size_t size;
    bool headroom = false;
    if (stream) {
      payload = stream->Buffer().data() + stream->Offset();
      size = static_cast<std::size_t>(stream->Size());
      headroom = stream->Offset() >= kHeaderSize;
    } else {
      payload = text.data();
      size = text.size();
    }
    header.length = static_cast<std::uint32_t>(size);
    if (headroom) {
      std::memcpy(payload - kHeaderSize, &header, kHeaderSize);
      parts[0] = {payload - kHeaderSize, kHeaderSize + size};
      return 1;
    }
    parts[0] = {&header, kHeaderSize};
    parts[1] = {payload, size};
    return size > 0 ? 2 : 1;
  }
};

bool Connection::WriteMessage(FrameKind kind, std::uint32_t requestId, std::uint64_t chain,
                              const std::shared_ptr<ByteStream>& stream) {
  Outgoing frame;
  frame.header.kind = static_cast<std::uint32_t>(kind);
  frame.header.requestId = requestId;
  frame.header.chainId = chain;
  frame.stream = stream;
  return Write(frame);
}

bool Connection::WriteText(FrameKind kind, std::uint32_t requestId, const std::string& text) {
  Outgoing frame;
  frame.header.kind = static_cast<std::uint32_t>(kind);
  frame.header.requestId = requestId;
  frame.text.assign(text.begin(), text.end());
  return Write(frame);
}

bool Connection::Write(Outgoing& frame) {
  constexpr int kBatch = 32;
  {
    Locked lock(writeMutex_);
    if (writing_) {
      // Another thread is writing: it writes this frame too, from a copy that owns the bytes.
      Outgoing* copy = new Outgoing(std::move(frame));
      copy->next = nullptr;
      if (queuedLast_ != nullptr) {
        queuedLast_->next = copy;
      } else {
        queued_ = copy;
      }
      queuedLast_ = copy;
      return true;
    }
    writing_ = true;
  }
  iovec parts[2 * kBatch];
  bool ok = SendAll(fd_, parts, frame.Parts(parts));
  for (;;) {
    Outgoing* batch;
    {
      Locked lock(writeMutex_);
      batch = queued_;
      queued_ = queuedLast_ = nullptr;
      if (batch == nullptr) {
        writing_ = false;
        return ok;
      }
    }
    while (batch != nullptr) {
      int count = 0;
      Outgoing* end = batch;
      for (int frames = 0; end != nullptr && frames < kBatch; ++frames, end = end->next) {
        count += end->Parts(parts + count);
      }
      if (ok) ok = SendAll(fd_, parts, count);
      while (batch != end) {
        Outgoing* done = batch;
        batch = batch->next;
        delete done;
      }
    }
  }
}

// --- the end of a connection ------------------------------------------------------------------

void Connection::Fault(const std::string& why) {
  if (dead_) return;
  Close(why, true);
}

void Connection::Close(const std::string& why, bool trace) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (dead_) {
      // Another thread is tearing down: wait for it, unless this is that thread calling back.
      if (closer_ != std::this_thread::get_id()) closed_.wait(lock, [this] { return torn_; });
      return;
    }
    dead_ = true;
    closer_ = std::this_thread::get_id();
    if (counted_) liveConnections.fetch_sub(1);
    for (Waiter* waiter = waiters_; waiter != nullptr;) {
      Waiter* next = waiter->next;  // a waiter that is done may go at once
      ThreadSlot* slot = waiter->slot;
      {
        Locked slotLock(slot->mutex);
        waiter->done = true;
      }
      slot->wake.notify_all();
      waiter = next;
    }
    waiters_ = nullptr;
  }
  if (trace) {
    Trace(__LINE__, "zelk::proglibs::narvo::Connection::Close",
          "connection " + options_.peerName + " closed: " + why);
  } else if (trace_enabled(2) != 0) {
    Trace(__LINE__, "zelk::proglibs::narvo::Connection::Close",
          "connection " + options_.peerName + " ended: " + why);
  }
  ::shutdown(fd_, SHUT_RDWR);  // wakes the reader
  if (polled_.exchange(false)) Poller::Instance().Remove(fd_, pollKey_);

  std::map<int, StubEntry> stubs;
  std::unordered_map<int, std::weak_ptr<IProxy>> proxies;
  {
    std::lock_guard<std::mutex> lock(registryMutex_);
    stubs.swap(stubs_);
    stubIds_.clear();
    proxies.swap(proxies_);
  }
  stubs.clear();  // releases the implementations outside every lock
  if (events_.disconnected) {
    try {
      events_.disconnected(shared_from_this());
    } catch (...) {
    }
  }
  {
    Locked lock(mutex_);
    torn_ = true;
  }
  closed_.notify_all();
}

// --- registries ------------------------------------------------------------------------------

unsigned char Connection::GetModuleId(std::string moduleName) {
  auto it = options_.moduleIds.find(moduleName);
  return it == options_.moduleIds.end() ? 0 : it->second;
}

bool Connection::IsServer() const { return options_.isServer; }

std::shared_ptr<IStub> Connection::GetStub(int objectId) {
  std::lock_guard<std::mutex> lock(registryMutex_);
  auto it = stubs_.find(objectId);
  return it == stubs_.end() ? nullptr : it->second.stub;
}

std::shared_ptr<IStub> Connection::GetOrCreateStub(void* object, std::string interfaceName,
                                                   StubFactory factory) {
  std::shared_ptr<IStub> stub;  // outlives the lock: no stub is destroyed under it
  {
    std::lock_guard<std::mutex> lock(registryMutex_);
    StubKey key(object, std::move(interfaceName));
    auto found = stubIds_.find(key);
    if (found != stubIds_.end()) {
      StubEntry& entry = stubs_[found->second];
      if (entry.outstanding == INT_MAX) {
        throw StreamError("references to one object on this connection are used up");
      }
      ++entry.outstanding;
      stub = entry.stub;
      stub->IncreaseReferenceCount();
      return stub;
    }
    if (!factory) return nullptr;
    if (nextObjectId_ == INT_MAX) throw StreamError("object ids of this connection are used up");
    int id = nextObjectId_++;
    stub = factory(object, id, shared_from_this());
    if (stub && !dead_) {
      stubIds_[key] = id;
      stubs_[id] = StubEntry{stub, std::move(key)};
    }
  }
  return stub;
}

void Connection::DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                            std::string) {
  if (!stub) return;
  StubEntry dropped;  // destroyed after the lock is released
  int id = stub->GetObjectId();
  bool refused = false;
  {
    std::lock_guard<std::mutex> lock(registryMutex_);
    auto it = stubs_.find(id);
    // The count comes from the peer: it may give back only what it was handed on this
    // connection, so a lying peer can neither release objects early nor wrap the count.
    if (it == stubs_.end() || it->second.stub != stub || count < 0 ||
        count > it->second.outstanding) {
      refused = true;
    } else {
      it->second.outstanding -= count;
      int left = stub->DecreaseReferenceCount(count);
      if (left <= 0 && id != 0) {
        dropped = std::move(it->second);
        stubs_.erase(it);
        stubIds_.erase(dropped.key);
      }
    }
  }
  if (refused) {
    Trace(__LINE__, "zelk::proglibs::narvo::Connection::DecreaseStubReferenceCount",
          "refused a release of " + std::to_string(count) + " references to object " +
              std::to_string(id) + " from " + options_.peerName);
  }
}

std::shared_ptr<IProxy> Connection::GetOrCreateProxy(int objectId, ProxyFactory factory) {
  std::shared_ptr<IProxy> proxy;  // outlives the lock: a proxy's destructor calls RemoveProxy
  {
    std::lock_guard<std::mutex> lock(registryMutex_);
    auto it = proxies_.find(objectId);
    if (it != proxies_.end()) proxy = it->second.lock();
    if (proxy) {
      proxy->IncreaseReferenceCount();
    } else if (factory) {
      proxy = factory(objectId, shared_from_this());
      if (proxy && !dead_) proxies_[objectId] = proxy;
    }
  }
  return proxy;
}

void Connection::RemoveProxy(int objectId) {
  std::lock_guard<std::mutex> lock(registryMutex_);
  auto it = proxies_.find(objectId);
  if (it != proxies_.end() && it->second.expired()) proxies_.erase(it);
}

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk
