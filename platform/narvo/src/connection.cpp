// A connection's life: made, started, watched by the loop, ended; and its registries. Calls out
// are in connection_calls.cpp; reading, running calls and writing in connection_io.cpp.
#include "connection.h"

#include "pool.h"
#include "routing.h"
#include "socketops.h"

#include <kep/trace.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelk {
namespace proglibs {
namespace narvo {

void Connection::Trace(const char* file, int line, const char* function,
                       const std::string& text) {
  kep_trc_log(file, line, function, "NARVO", kep_trc_msg(text.c_str()));
}

std::shared_ptr<Connection> Connection::Create(int fd, ConnectionOptions options,
                                               ConnectionEvents events,
                                               std::vector<unsigned char> received) {
  Connection* made;
  try {
    // Marking comes first inside the try, so a failure here or in the constructor closes fd before
    // the exception goes on.
    MarkParentOnly(fd);
    made = new Connection(fd, std::move(options), std::move(events));
  } catch (...) {
    CloseParentOnly(fd);
    throw;
  }
  std::shared_ptr<Connection> c(made);  // should this throw, `made` is deleted: it closes fd
  // No lock is needed for the decoder yet: nobody else has the connection before Create returns.
  if (!received.empty()) c->decoder_.Append(received.data(), received.size());
  return c;
}

// The decoder takes its limit from options_, not from the parameter, which has been moved from by
// then; options_ must therefore stay declared before decoder_.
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
  // pid is looked at only when the credentials could be read, as it is uninitialised otherwise.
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
  // The loop drops the descriptor before it is closed; the other way round, a reused number could
  // be taken for this connection. A zero key means that it never joined or that Close removed it
  // already.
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
  // The reason is carried out of the locked block because Close takes mutex_ itself.
  std::string failure;
  {
    std::lock_guard<SpinningMutex> lock(mutex_);
    // Checking dead_ and storing the key under one lock settles a race with Close: either Close
    // came first and is seen here, or it finds the key and removes it.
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
  // The read just made may have ended the connection, by end of file or a bad frame.
  return IsAlive();
}

// --- what the loop watches, and its events ---------------------------------------------------

void Connection::RefreshInterestLocked() {
  if (key_ == 0) return;
  std::uint32_t want = 0;
  if (!dead_) {
    // The loop watches for input only while no caller holds the socket and neither pause is on.
    // Output is judged apart from that: with a holder and queued output, the loop watches EPOLLOUT
    // alone.
    if (holder_.load(std::memory_order_relaxed) == nullptr && !readPaused_ &&
        !mailPaused_.load(std::memory_order_relaxed)) {
      want |= EPOLLIN | EPOLLRDHUP;
    }
    if (outPending_.load(std::memory_order_acquire)) want |= EPOLLOUT;
  }
  // An unchanged set returns here, which spares a call into the loop.
  if (want == interest_) return;
  interest_ = want;
  loop_.Modify(fd_, key_, want);
}

// Picks the earliest of three limits, with a default time_point meaning none: the frame being
// received, the parked socket and the queued output. For a frame begun at 0 s and output that last
// moved at 3 s, the limits are 10 s and 13 s, so the loop gets 10 s.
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
  // deadline_ mirrors what the loop was last told, so an unchanged limit costs no call into it.
  if (next == deadline_) return;
  deadline_ = next;
  if (next == Clock::time_point{}) {
    loop_.ClearDeadline(key_);
  } else {
    loop_.SetDeadline(key_, next);
  }
}

void Connection::OnEvents(std::uint32_t events) {
  if ((events & EPOLLOUT) != 0) FlushOutput();
  // EPOLLHUP and EPOLLERR are reported by epoll even when not asked for. They go through the
  // reader too, told to read to the end, so that bytes sent before the peer went are still routed.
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
    // Forgetting the fired deadline makes RefreshDeadlineLocked hand the next one to the loop even
    // if it is the same time.
    deadline_ = Clock::time_point{};
    // The deadline may have fired for a frame or for output, so parking is checked on its own: the
    // lookout must still hold the socket and its time must be up.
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
  // Fault and FlushCorked run after the block so that mutex_ is free; Close, reached through
  // Fault, locks it. A fault also skips the flush, as the connection is gone.
  if (!why.empty()) {
    Fault(why);
    return;
  }
  if (released) FlushCorked();
}

void Connection::OnFailure(const char* what) { Fault(Reason("cannot go on serving it: ", what)); }

void Connection::EndForMemory(const char* doing, const std::bad_alloc& failure) {
  Fault(Reason(doing, failure.what()));
  // Rethrows the exception that the calling handler is dealing with; outside a handler this would
  // terminate the process.
  throw;
}

std::string Connection::Reason(const char* doing, const char* what) noexcept {
  std::string why;
  try {
    why = std::string(doing) + what;
  } catch (const std::exception&) {
    why = "out of memory";  // held in the string itself
  }
  return why;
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
  // Only an early way out; when two threads get past it, the exchange in Close picks one.
  if (dead_) return;
  Close(why, true);
}

void Connection::Close(const std::string& why, bool trace) {
  std::uint64_t key;
  {
    std::lock_guard<SpinningMutex> lock(mutex_);
    // The first closer does all that follows and its reason is the one traced; later ones return
    // at once.
    if (dead_.exchange(true)) return;
    for (Waiter* waiter = waiters_; waiter != nullptr;) {
      Waiter* next = waiter->next;  // a waiter that is done may go at once
      // The waiter lives on its caller's stack and may vanish once done is set, so the slot is
      // copied before that and woken through the copy.
      std::shared_ptr<ThreadSlot> slot = waiter->slot;
      waiter->done.store(true, std::memory_order_seq_cst);
      slot->Wake();
      waiter = next;
    }
    waiters_ = nullptr;
    // A holder not yet done was among the waiters just woken; one that is done may be gone.
    holder_.store(nullptr, std::memory_order_seq_cst);
    lookout_->parked = false;
    // The key is taken and cleared under the lock, so just one of Close and the destructor removes
    // the connection from the loop.
    key = key_;
    key_ = 0;
  }
  try {
    if (trace) {
      Trace(__FILE__, __LINE__, "zelk::proglibs::narvo::Connection::Close",
            "connection " + options_.peerName + " closed: " + why);
    } else if (trace_enabled(2) != 0) {
      Trace(__FILE__, __LINE__, "zelk::proglibs::narvo::Connection::Close",
            "connection " + options_.peerName + " ended: " + why);
    }
  } catch (const std::exception&) {
    // No memory for the line: the connection ends all the same.
  }
  ::shutdown(fd_, SHUT_RDWR);  // the peer sees the end now
  LookoutTurn::Give(this);
  // Only the watch ends here. The descriptor stays open until the destructor, so a thread still
  // using its number cannot hit some other file.
  if (key != 0) loop_.Remove(fd_, key);
  MaybeEnd();
}

void Connection::MaybeEnd() {
  {
    std::lock_guard<SpinningMutex> lock(mutex_);
    // The end waits until the connection is dead and no call is in flight, and endPosted_ lets it
    // through once. A return on a running call leaves endPosted_ false, so a later attempt can
    // still post it.
    if (!dead_ || callsInFlight_.load() > 0 || endPosted_) return;
    endPosted_ = true;
  }
  std::shared_ptr<Connection> self;
  try {
    self = shared_from_this();
  } catch (const std::bad_weak_ptr&) {
    return;  // being destroyed: its members go with it
  }
  bool posted = false;
  try {
    // The task owns a reference, which keeps the connection alive until End has run.
    posted = pool_.Post(tasks_, [self] { self->End(); });
  } catch (const std::exception&) {
    // No memory for the task: this thread ends it.
  }
  if (!posted) End();
}

void Connection::End() {
  {
    ObjectRegistry::Contents contents = registry_.Close();
    // The stubs and what only they held go here, on a runtime thread, outside every lock.
  }
  if (events_.disconnected) {
    // An exception from the notification is swallowed, so that ended_ is still set and WaitEnded
    // does not sit out its whole limit.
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
  // The predicate is tested before sleeping, so an end already done returns true at once; false
  // means that the limit passed first.
  return endedWake_.wait_for(lock, limit, [this] { return ended_; });
}

// --- registries ------------------------------------------------------------------------------

unsigned char Connection::GetModuleId(std::string moduleName) {
  auto it = options_.moduleIds.find(moduleName);
  // An unknown name gives 0 rather than an error, so callers cannot tell it from a module whose id
  // is 0.
  return it == options_.moduleIds.end() ? 0 : it->second;
}

bool Connection::IsServer() const { return options_.isServer; }

std::shared_ptr<IStub> Connection::GetStub(int objectId) { return registry_.GetStub(objectId); }

std::shared_ptr<IStub> Connection::GetOrCreateStub(void* object, std::string interfaceName,
                                                   StubFactory factory) {
  // Only a failed allocation ends the connection here; any other exception, such as one from the
  // factory, reaches the caller with the connection still open.
  try {
    return registry_.GetOrCreateStub(object, std::move(interfaceName), factory,
                                     shared_from_this());
  } catch (const std::bad_alloc& e) {
    EndForMemory("cannot hand over an object: ", e);
  }
}

std::shared_ptr<IProxy> Connection::GetOrCreateProxy(int objectId, ProxyFactory factory) {
  try {
    return registry_.GetOrCreateProxy(objectId, factory, shared_from_this());
  } catch (const std::bad_alloc& e) {
    EndForMemory("cannot take an object handed over: ", e);
  }
}

void Connection::RemoveProxy(int objectId) { registry_.RemoveProxy(objectId); }

void Connection::DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                            std::string) {
  if (!stub) return;
  // A refused release is traced and nothing more: the connection goes on and the caller is not
  // told.
  if (registry_.DecreaseStubReferenceCount(stub, count) != ObjectRegistry::Release::kDone) {
    Trace(__FILE__, __LINE__, "zelk::proglibs::narvo::Connection::DecreaseStubReferenceCount",
          "refused a release of " + std::to_string(count) + " references to object " +
              std::to_string(stub->GetObjectId()) + " from " + options_.peerName);
  }
}

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk
