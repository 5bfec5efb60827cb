#include "connection.h"

#include <kep/trace.h>
#include <narvo/errors.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <thread>
#include <cstring>

namespace zelk {
namespace proglibs {
namespace narvo {

namespace {

constexpr std::size_t kMaxErrorText = 64 * 1024;
constexpr int kLingerSliceMs = 20;

void Trace(int line, const char* function, const std::string& text) {
  kep_trc_log(__FILE__, line, function, "NARVO", kep_trc_msg(text.c_str()));
}

}  // namespace

// A caller blocked in Send. Lives on that caller's stack; the fields are guarded by its slot's
// mutex. `active` is false while the thread runs a call from its mailbox, when it cannot read.
struct Connection::Waiter {
  ThreadSlot* slot = nullptr;
  bool done = false;
  bool hasRole = false;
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
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      options_(std::move(options)),
      events_(std::move(events)) {
  ucred peer{};
  socklen_t size = sizeof peer;
  loopback_ = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
              peer.pid == ::getpid();
}

Connection::~Connection() {
  if (polled_.exchange(false)) Poller::Instance().Remove(fd_, pollKey_);
  ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Connection::SetRootStub(std::shared_ptr<IStub> stub, const std::string& interfaceName) {
  if (!stub) return;
  std::lock_guard<std::mutex> lock(registryMutex_);
  StubKey key(stub->GetObjectPointer(), interfaceName);
  stubIds_[key] = 0;
  stubs_[0] = StubEntry{std::move(stub), key};
}

void Connection::Start() {
  pollKey_ = Poller::Instance().Add(fd_, weak_from_this());
  polled_ = true;
  std::lock_guard<std::mutex> lock(mutex_);
  PassRoleLocked(nullptr);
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
    if (!WriteMessage(FrameKind::kCall, 0, chain, *stream)) Fault("write failed");
    return nullptr;
  }

  ThreadSlot& slot = CurrentSlot();
  Waiter waiter;
  waiter.slot = &slot;
  std::uint32_t id = nextRequest_.fetch_add(1);
  if (id == 0) id = nextRequest_.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead_) return nullptr;
    waiters_[id] = &waiter;
  }
  // Ask for the role before writing, so that a pool reader steps aside while the call travels.
  bool haveRole = TryTakeRole();
  ChainTable::Instance().Enter(chain, &slot, this);
  SetCurrentChain(chain);
  if (!WriteMessage(FrameKind::kCall, id, chain, *stream)) Fault("write failed");
  Wait(waiter, haveRole);
  if (ChainTable::Instance().Leave(chain, &slot)) {
    // Calls of this chain that arrived just before it let go of this thread.
    for (;;) {
      std::function<void()> call;
      {
        std::lock_guard<std::mutex> lock(slot.mutex);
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

void Connection::Wait(Waiter& waiter, bool haveRole) {
  ThreadSlot& slot = *waiter.slot;
  for (;;) {
    std::function<void()> call;
    bool done;
    {
      std::unique_lock<std::mutex> lock(slot.mutex);
      if (!haveRole) {
        slot.wake.wait(lock,
                       [&] { return waiter.done || waiter.hasRole || !slot.mailbox.empty(); });
      }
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
        slot.reading = true;
      }
    }
    if (done) {
      if (haveRole) ReleaseRole();
      return;
    }
    if (call) {
      if (haveRole) ReleaseRole();
      call();
      {
        std::lock_guard<std::mutex> lock(slot.mutex);
        waiter.active = true;
      }
      haveRole = TryTakeRole();
      continue;
    }
    // Holding the role: block until the socket is readable or a call of this thread's chain
    // arrives on another connection.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {slot.wakeFd, POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    {
      std::lock_guard<std::mutex> lock(slot.mutex);
      slot.reading = false;
    }
    if (fds[1].revents != 0) {
      std::uint64_t count;
      ssize_t r = ::read(slot.wakeFd, &count, sizeof count);
      (void)r;
    }
    if (ready <= 0 || fds[0].revents == 0) continue;
    Handled handled = ReadOne(call);
    if (handled == Handled::kRunCall) {
      // A call of no chain blocked here: this thread keeps waiting for its own reply.
      ThreadPool::Instance().Post(std::move(call));
    } else if (handled == Handled::kFailed) {
      haveRole = false;
    }
  }
}

// --- the reading role ------------------------------------------------------------------------

bool Connection::TryTakeRole() {
  bool signal = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead_) return false;
    if (role_ == Role::kNone || (role_ == Role::kPool && !leadStarted_)) {
      // A pool reader that has not started yet is simply superseded.
      role_ = Role::kWaiter;
      ++leadToken_;
      return true;
    }
    signal = role_ == Role::kPool;
  }
  if (signal) SignalWake();
  return false;
}

void Connection::ReleaseRole() {
  std::lock_guard<std::mutex> lock(mutex_);
  PassRoleLocked(nullptr);
}

bool Connection::OfferToWaiterLocked(const Waiter* except) {
  for (auto& entry : waiters_) {
    Waiter* other = entry.second;
    if (other == except) continue;
    std::lock_guard<std::mutex> lock(other->slot->mutex);
    if (other->active && !other->done && !other->hasRole) {
      other->hasRole = true;
      role_ = Role::kWaiter;
      other->slot->wake.notify_all();
      return true;
    }
  }
  return false;
}

void Connection::PassRoleLocked(const Waiter* except) {
  if (dead_) {
    role_ = Role::kNone;
    return;
  }
  if (OfferToWaiterLocked(except)) return;
  if (options_.lingerMs > 0) {
    PostLeadLocked();
  } else {
    role_ = Role::kNone;
    Poller::Instance().Arm(fd_, pollKey_);
  }
}

void Connection::PostLeadLocked() {
  role_ = Role::kPool;
  leadStarted_ = false;
  std::uint64_t token = ++leadToken_;
  std::weak_ptr<Connection> weak = weak_from_this();
  ThreadPool::Instance().Post([weak, token] {
    if (auto self = weak.lock()) self->Lead(token);
  });
}

void Connection::OnReadable() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dead_ || role_ != Role::kNone) return;
  PostLeadLocked();
}

void Connection::SignalWake() {
  std::uint64_t one = 1;
  ssize_t r = ::write(wakeFd_, &one, sizeof one);
  (void)r;
}

void Connection::Lead(std::uint64_t token) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead_ || role_ != Role::kPool || leadToken_ != token || leadStarted_) return;
    leadStarted_ = true;
  }
  int idleMs = 0;
  for (;;) {
    // Linger in short slices, and not at all while other work waits for a pool thread.
    int slice = std::min(options_.lingerMs - idleMs, kLingerSliceMs);
    if (slice <= 0 || ThreadPool::Instance().Backlog() > 0) slice = 0;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int ready = ::poll(fds, 2, slice);
    if (ready == 0 && slice > 0 && idleMs + slice < options_.lingerMs) {
      idleMs += slice;
      continue;
    }
    if (ready > 0) idleMs = 0;
    if (ready < 0 && errno == EINTR) continue;
    if (dead_) return;
    if (fds[1].revents != 0) {
      std::uint64_t count;
      ssize_t r = ::read(wakeFd_, &count, sizeof count);
      (void)r;
    }
    if (ready <= 0 || fds[1].revents != 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (OfferToWaiterLocked(nullptr)) return;
      if (ready <= 0) {
        role_ = Role::kNone;
        Poller::Instance().Arm(fd_, pollKey_);
        return;
      }
    }
    if (fds[0].revents == 0) continue;
    std::function<void()> call;
    Handled handled = ReadOne(call);
    if (handled == Handled::kFailed) return;
    if (handled == Handled::kRunCall) {
      ReleaseRole();
      call();
      return;
    }
  }
}

// --- incoming frames -------------------------------------------------------------------------

Connection::Handled Connection::ReadOne(std::function<void()>& call) {
  ReadResult frame = ReadFrame(fd_, options_.frameLimit);
  if (frame.status != ReadStatus::kOk) {
    if (frame.status == ReadStatus::kEof || dead_) {
      Close("peer closed the connection", false);
    } else if (frame.status == ReadStatus::kError) {
      Fault(Describe(frame.status) + ": " + std::strerror(frame.error));
    } else {
      Fault(Describe(frame.status));
    }
    return Handled::kFailed;
  }
  switch (static_cast<FrameKind>(frame.header.kind)) {
    case FrameKind::kReply:
    case FrameKind::kNoReply:
    case FrameKind::kError:
      if (!DeliverReply(frame)) {
        Fault("reply to unknown request id " + std::to_string(frame.header.requestId));
        return Handled::kFailed;
      }
      return Handled::kContinue;
    case FrameKind::kCall: {
      if (frame.header.length < sizeof(std::int32_t)) {
        Fault("call of " + std::to_string(frame.header.length) + " bytes has no object id");
        return Handled::kFailed;
      }
      std::uint64_t chain = frame.header.chainId;
      auto self = shared_from_this();
      auto shared = std::make_shared<ReadResult>(std::move(frame));
      call = [self, shared] { self->RunCall(*shared); };
      // Both ends in this process: the chain's own thread may be the caller of this very call, so
      // only a thread waiting on this end takes it.
      if (chain != 0 && ChainTable::Instance().Deliver(chain, call, loopback_ ? this : nullptr)) {
        return Handled::kContinue;
      }
      return Handled::kRunCall;
    }
    default:
      Fault("unexpected hello on an open connection");
      return Handled::kFailed;
  }
}

bool Connection::DeliverReply(ReadResult& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = waiters_.find(frame.header.requestId);
  if (it == waiters_.end()) return false;
  Waiter* waiter = it->second;
  waiters_.erase(it);
  std::lock_guard<std::mutex> slotLock(waiter->slot->mutex);
  waiter->reply = std::move(frame);
  waiter->gotReply = true;
  waiter->done = true;
  waiter->slot->wake.notify_all();
  return true;
}

void Connection::RunCall(ReadResult& frame) {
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
    written = WriteMessage(FrameKind::kReply, requestId, 0, *reply);
  }
  if (!written) Fault("write failed");
}

bool Connection::WriteMessage(FrameKind kind, std::uint32_t requestId, std::uint64_t chain,
                              ByteStream& stream) {
  WireHeader header{};
  header.kind = static_cast<std::uint32_t>(kind);
  header.requestId = requestId;
  header.chainId = chain;
  unsigned char* payload = stream.Buffer().data() + stream.Offset();
  bool headroom = stream.Offset() >= kHeaderSize;
  std::lock_guard<std::mutex> lock(writeMutex_);
  return WriteFrame(fd_, header, payload, static_cast<std::size_t>(stream.Size()), headroom);
}

bool Connection::WriteText(FrameKind kind, std::uint32_t requestId, const std::string& text) {
  WireHeader header{};
  header.kind = static_cast<std::uint32_t>(kind);
  header.requestId = requestId;
  std::vector<unsigned char> bytes(text.begin(), text.end());
  std::lock_guard<std::mutex> lock(writeMutex_);
  return WriteFrame(fd_, header, bytes.data(), bytes.size(), false);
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
    for (auto& entry : waiters_) {
      Waiter* waiter = entry.second;
      std::lock_guard<std::mutex> slotLock(waiter->slot->mutex);
      waiter->done = true;
      waiter->slot->wake.notify_all();
    }
    waiters_.clear();
  }
  if (trace) {
    Trace(__LINE__, "zelk::proglibs::narvo::Connection::Close",
          "connection " + options_.peerName + " closed: " + why);
  } else if (trace_enabled(2) != 0) {
    Trace(__LINE__, "zelk::proglibs::narvo::Connection::Close",
          "connection " + options_.peerName + " ended: " + why);
  }
  ::shutdown(fd_, SHUT_RDWR);
  SignalWake();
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
    std::lock_guard<std::mutex> lock(mutex_);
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
      stub = stubs_[found->second].stub;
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
  {
    std::lock_guard<std::mutex> lock(registryMutex_);
    int id = stub->GetObjectId();
    int left = stub->DecreaseReferenceCount(count);
    auto it = stubs_.find(id);
    if (left <= 0 && id != 0 && it != stubs_.end() && it->second.stub == stub) {
      dropped = std::move(it->second);
      stubs_.erase(it);
      stubIds_.erase(dropped.key);
    }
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
