// The connector and the listener: opening client connections, and serving registered servers.
//
// Trust at the rendezvous: both sides use the socket directory only when CheckDir trusts it (an
// explicit target path is the caller's choice and is not judged); a client sends nothing before
// it has checked that the server runs as its own user id or root; a server holds DIR/NAME.lock
// while it serves, so one server per name and directory, and only the holder replaces a stale
// socket file. Each refusal writes a trace line and is kept for LastRefusal.
//
// A client connects on its own thread within kConnectTime (connect, credentials, hello and its
// answer), then its connection joins the loop. A server's listening socket sits in the loop:
// each accepted socket waits there for its hello (within kHelloTime, as an event, no thread per
// client), and the client is admitted on a pool thread: root stub, hello answer,
// ClientConnected, then serving.
//
// Thread rules: the Connector's operations may be called from any thread, not from inside its
// own notifications for DetachNotifications.
// Locks (lockorder.h): Connector::Impl::mutex, Server::mutex, PendingHello::mutex_,
// Rendezvous::mutex. Connections are closed and notifications run with none held.
#include "connection.h"
#include "eventloop.h"
#include "forkguard.h"
#include "frame.h"
#include "hello.h"
#include "pool.h"
#include "socketops.h"

#include <kep/trace.h>
#include <narvo/connector.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace zelk {
namespace proglibs {
namespace narvo {

namespace {

constexpr auto kConnectTime = std::chrono::seconds(5);
constexpr auto kHelloTime = std::chrono::seconds(5);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr auto kEndWait = std::chrono::milliseconds(5000);
constexpr std::uint32_t kHelloLimit = 64 * 1024;

void Trace(int line, const char* function, const std::string& text) {
  kep_trc_log(__FILE__, line, function, "NARVO", kep_trc_msg(text.c_str()));
}

// An accepted socket nobody else owns yet: closed when the guard goes, unless handed on. Where
// memory runs out, any step on the way from accept to a connection can throw.
class SocketGuard {
 public:
  explicit SocketGuard(int fd) : fd_(fd) {}
  ~SocketGuard() {
    if (fd_ >= 0) CloseParentOnly(fd_);
  }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  // Whoever takes it closes it from now on.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::vector<unsigned char> HelloFrame(FrameKind kind, const std::vector<unsigned char>& payload) {
  return EncodeFrame(MakeHeader(kind, 0), payload.data(), payload.size());
}

// Writes `bytes` to a socket that has nothing queued, without waiting: for a short refusal.
void WriteNow(int fd, const std::vector<unsigned char>& bytes) {
  iovec part{const_cast<unsigned char*>(bytes.data()), bytes.size()};
  SendSome(fd, &part, 1);
}

// Reads from `fd` into `decoder` until one whole frame is there (true, in `frame`), or says why
// not in `fault`: empty when the socket has nothing more for now, else what went wrong.
bool ReadOneFrame(int fd, FrameDecoder& decoder, Frame& frame, std::string& fault) {
  for (;;) {
    HeaderFault bad;
    const FrameDecoder::Result result = decoder.Next(frame, bad);
    if (result == FrameDecoder::Result::kFrame) return true;
    if (result == FrameDecoder::Result::kBad) {
      fault = Describe(bad);
      return false;
    }
    std::size_t room;
    unsigned char* at = decoder.Room(room);
    const long got = ReceiveSome(fd, at, room);
    if (got > 0) {
      decoder.Commit(static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (got < 0) {
      fault = std::string("socket error: ") + std::strerror(errno);
    } else if (decoder.Partial()) {
      fault = "peer closed the connection inside a frame (truncated frame)";
    } else {
      fault = "peer closed the connection";
    }
    return false;
  }
}

std::vector<unsigned char> Bytes(const std::string& text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

// The names this process serves, and why its last attempt under each name failed. A forked
// child starts with none: it serves nothing of its parent's.
struct Rendezvous {
  std::mutex mutex;  // everything below; a leaf
  std::map<std::string, int> serving;  // servers per name, one per socket directory at most
  std::map<std::string, std::string> refusals;

  static Rendezvous& Instance() { return ForkLocal<Rendezvous>(); }
  // The outcome of an attempt under `name`: empty `why` for success or for no server found.
  void Note(const std::string& name, const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex);
    if (why.empty()) {
      refusals.erase(name);
    } else {
      refusals[name] = why;
    }
  }
  void Serving(const std::string& name, int change) {
    std::lock_guard<std::mutex> lock(mutex);
    if ((serving[name] += change) <= 0) serving.erase(name);
  }
};

// Lets connections call the connector's virtuals without owning it: the connector may or may
// not be held by a shared_ptr. Detach stops the calls and waits for those in progress.
// Every incoming call passes here, on any thread, so the way in and out is one atomic count;
// the lock is taken only to wake a Detach that waits. The count carries the fork generation it
// was taken in: in a child forked while calls passed here, those calls never return, and the
// child's own start counting afresh.
class Bridge {
 public:
  explicit Bridge(Connector* target) : target_(target) {}

  template <typename F>
  void With(F&& f) {
    // Counted before target_ is read, as Detach clears target_ before it reads the count:
    // either this call sees it detached, or Detach waits for it.
    Enter();
    struct Done {
      Bridge* bridge;
      ~Done() { bridge->Leave(); }
    } done{this};
    Connector* target = target_.load(std::memory_order_seq_cst);
    if (target != nullptr) f(*target);
  }

  void Detach() {
    target_.store(nullptr, std::memory_order_seq_cst);
    const std::uint64_t now = Now();
    const auto idle = [&] {
      const std::uint64_t state = state_.load(std::memory_order_seq_cst);
      return (state & kGenerationBits) != now || (state & kCountBits) == 0;
    };
    if (idle()) return;  // nothing runs here (the lock may be a parent's, held at its fork)
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, idle);
  }

 private:
  static constexpr std::uint64_t kCountBits = 0xffffffffu;
  static constexpr std::uint64_t kGenerationBits = ~kCountBits;
  static std::uint64_t Now() { return static_cast<std::uint64_t>(ForkGeneration()) << 32; }

  void Enter() {
    const std::uint64_t now = Now();
    std::uint64_t state = state_.load(std::memory_order_seq_cst);
    while (!state_.compare_exchange_weak(
        state, ((state & kGenerationBits) == now ? state : now) + 1, std::memory_order_seq_cst)) {
    }
  }

  void Leave() {
    // The last one out after a Detach wakes it; under the lock, so the wake-up cannot fall
    // between its look at the count and its sleep.
    if ((state_.fetch_sub(1, std::memory_order_seq_cst) & kCountBits) == 1 &&
        target_.load(std::memory_order_seq_cst) == nullptr) {
      std::lock_guard<std::mutex> lock(mutex_);
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::atomic<Connector*> target_;
  std::atomic<std::uint64_t> state_{0};  // fork generation (high half), calls in progress
};

}  // namespace

// Access to the connector's virtuals for the bridge's callers.
struct ConnectorAccess {
  static void LogCall(Connector& c, std::shared_ptr<ConnectionHandler> h, int id, int size) {
    c.LogCall(std::move(h), id, size);
  }
  static std::shared_ptr<ByteStream> Receive(Connector& c, std::shared_ptr<ByteStream> m,
                                             std::shared_ptr<ConnectionHandler> h) {
    return c.Receive(std::move(m), std::move(h));
  }
  static void Disconnected(Connector& c, std::shared_ptr<ConnectionHandler> h) {
    static_cast<IReceiver&>(c).Disconnected(std::move(h));
  }
  static void ClientConnected(Connector& c, std::shared_ptr<ConnectionHandler> h) {
    c.ClientConnected(std::move(h));
  }
  static void ClientDisconnected(Connector& c, std::shared_ptr<ConnectionHandler> h) {
    static_cast<Ipc::IServerListener&>(c).Disconnected(std::move(h));
  }
};

namespace {

class PendingHello;

// One registered server: its listening socket in the loop, the clients waiting for their hello
// and the connections it serves.
struct Server : IoSource, std::enable_shared_from_this<Server> {
  const unsigned generation = ForkGeneration();  // of the process that registered it
  std::string name;
  std::string path;
  ino_t inode = 0;
  int listenFd = -1;
  int lockFd = -1;  // holds DIR/NAME.lock while serving
  std::string interfaceName;
  void* object = nullptr;
  StubFactory rootFactory;
  std::map<std::string, unsigned char> moduleIds;
  std::shared_ptr<Bridge> bridge;
  std::shared_ptr<TaskQueue> admissions = std::make_shared<TaskQueue>();

  std::mutex mutex;  // everything below
  std::uint64_t key = 0;
  std::string checksum;
  bool stopping = false;
  std::set<std::shared_ptr<Connection>> clients;
  std::set<std::shared_ptr<PendingHello>> pending;

  void OnEvents(std::uint32_t) override { AcceptAll(); }
  void OnDeadline() override { AcceptAll(); }  // after running out of descriptors
  void OnFailure(const char* what) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!stopping && key != 0) EventLoop::Instance().SetDeadline(key, Clock::now() + kAcceptRetry);
    }
    Trace(__LINE__, "zelk::proglibs::narvo::Server::OnFailure",
          "accepting clients of " + name + " failed: " + what);
  }
  void AcceptAll();
  // Makes the connection of an accepted client whose hello came (on a pool thread).
  void Admit(int fd, const std::string& peer, std::vector<unsigned char> received);
  // Gives the new connection its root stub and the client its answer, and starts it.
  void Welcome(const std::shared_ptr<Connection>& connection);
  // Removes the socket file if it is still the one made here and closes the listening socket,
  // then releases the lock: the next holder finds no live socket of this server. In a child
  // forked since the registration the socket file is the serving process's: only the stand-ins
  // of the descriptors (forkguard.h) are closed.
  void CloseFiles();
};

void Server::CloseFiles() {
  if (listenFd >= 0) {
    struct stat info;
    if (generation == ForkGeneration() && ::stat(path.c_str(), &info) == 0 &&
        info.st_ino == inode) {
      ::unlink(path.c_str());
    }
    CloseParentOnly(listenFd);
    listenFd = -1;
  }
  if (lockFd >= 0) CloseParentOnly(lockFd);
  lockFd = -1;
}

// An accepted client until its hello is in: read as events, within kHelloTime.
class PendingHello : public IoSource, public std::enable_shared_from_this<PendingHello> {
 public:
  PendingHello(int fd, std::weak_ptr<Server> server, std::string peer)
      : fd_(fd), server_(std::move(server)), peer_(std::move(peer)), decoder_(kHelloLimit) {}
  ~PendingHello() override {
    if (fd_ >= 0) CloseParentOnly(fd_);
  }

  bool Watch() {
    std::lock_guard<std::mutex> lock(mutex_);
    EventLoop& loop = EventLoop::Instance();
    key_ = loop.Add(fd_, EPOLLIN | EPOLLRDHUP, weak_from_this());
    if (key_ == 0) return false;
    loop.SetDeadline(key_, Clock::now() + kHelloTime);
    return true;
  }

  void OnEvents(std::uint32_t) override;
  void OnDeadline() override {
    Drop("no hello within " + std::to_string(kHelloTime.count()) + " s", true);
  }
  void OnFailure(const char* what) override { Drop(std::string("hello failed: ") + what, true); }
  // Ends the wait: the socket is closed (the client sees its end), with a trace line when
  // `trace`.
  void Drop(const std::string& why, bool trace);

 private:
  // Under mutex_: out of the loop and the server's list; the socket is the caller's now.
  int TakeLocked();

  int fd_;
  std::weak_ptr<Server> server_;
  const std::string peer_;
  std::mutex mutex_;  // everything below
  std::uint64_t key_ = 0;
  FrameDecoder decoder_;
};

int PendingHello::TakeLocked() {
  if (key_ != 0) EventLoop::Instance().Remove(fd_, key_);
  key_ = 0;
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void PendingHello::Drop(const std::string& why, bool trace) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) return;
    fd = TakeLocked();
  }
  CloseParentOnly(fd);
  try {
    if (trace) {
      Trace(__LINE__, "zelk::proglibs::narvo::PendingHello::Drop",
            "disconnected " + peer_ + ": " + why);
    }
  } catch (const std::exception&) {
    // No memory for the line: it is dropped all the same.
  }
  if (auto server = server_.lock()) {
    std::lock_guard<std::mutex> lock(server->mutex);
    server->pending.erase(shared_from_this());
  }
}

void PendingHello::OnEvents(std::uint32_t) {
  std::string fault;
  Frame frame;
  int fd = -1;
  std::vector<unsigned char> rest;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) return;
    if (!ReadOneFrame(fd_, decoder_, frame, fault)) {
      if (fault.empty()) return;  // more comes later
      fault = "no hello: " + fault;
    }
    if (fault.empty()) {
      // The bytes after the hello first: should they not fit, the socket is still this wait's
      // and its failure closes it.
      rest = decoder_.TakeHeld();
      fd = TakeLocked();
    }
  }
  if (!fault.empty()) {
    Drop(fault, true);
    return;
  }
  SocketGuard socket(fd);
  std::optional<Hello> hello;
  if (frame.Kind() != FrameKind::kHello) {
    fault = "first frame is not a hello (kind " + std::to_string(frame.header.kind) + ")";
  } else if (!(hello = DecodeHello(frame.bytes.data() + kHeaderSize, frame.header.length))) {
    fault = "malformed hello";
  } else if (hello->version != kRuntimeVersion) {
    fault = "hello of runtime version " + std::to_string(hello->version) +
            ", this server speaks version " + std::to_string(kRuntimeVersion);
    WriteNow(fd, HelloFrame(FrameKind::kError, Bytes(fault)));
  }
  std::shared_ptr<Server> server = server_.lock();
  if (server) {
    std::lock_guard<std::mutex> lock(server->mutex);
    server->pending.erase(shared_from_this());
  }
  if (!fault.empty() || !server) {
    if (!fault.empty()) {
      Trace(__LINE__, "zelk::proglibs::narvo::PendingHello::OnEvents",
            "disconnected " + peer_ + ": " + fault);
    }
    return;
  }
  // The root stub factory and the notification are the application's: a pool thread runs them.
  const std::string peer = peer_;
  auto admit = [server, fd, peer, rest = std::move(rest)]() mutable {
    server->Admit(fd, peer, std::move(rest));
  };
  if (!ThreadPool::Instance().Post(server->admissions, std::move(admit))) {
    Trace(__LINE__, "zelk::proglibs::narvo::PendingHello::OnEvents",
          "refused " + peer_ + ": no thread can be had to admit it");
    return;
  }
  socket.Release();  // the admission's now
}

ConnectionEvents MakeEvents(const std::shared_ptr<Bridge>& bridge, bool served,
                            const std::weak_ptr<Server>& server) {
  ConnectionEvents events;
  events.logCall = [bridge](const std::shared_ptr<ConnectionHandler>& h, int id, int size) {
    bridge->With([&](Connector& c) { ConnectorAccess::LogCall(c, h, id, size); });
  };
  events.unknownObject = [bridge](std::shared_ptr<ByteStream> m,
                                  std::shared_ptr<ConnectionHandler> h) {
    std::shared_ptr<ByteStream> reply;
    bridge->With([&](Connector& c) { reply = ConnectorAccess::Receive(c, m, h); });
    return reply;
  };
  events.disconnected = [bridge, served, server](const std::shared_ptr<ConnectionHandler>& h) {
    if (served) {
      if (auto s = server.lock()) {
        std::shared_ptr<Connection> mine = std::static_pointer_cast<Connection>(h);
        std::lock_guard<std::mutex> lock(s->mutex);
        s->clients.erase(mine);
      }
      bridge->With([&](Connector& c) { ConnectorAccess::ClientDisconnected(c, h); });
    } else {
      bridge->With([&](Connector& c) { ConnectorAccess::Disconnected(c, h); });
    }
  };
  return events;
}

void Server::AcceptAll() {
  const char* function = "zelk::proglibs::narvo::Server::AcceptAll";
  std::lock_guard<std::mutex> lock(mutex);
  if (stopping) return;
  for (;;) {
    const int fd = MakeParentOnly(
        [this] { return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); });
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // Out of descriptors (or another failure): the clients wait in the backlog until a retry.
      Trace(__LINE__, function, "accept at " + path + " failed: " + std::strerror(errno));
      EventLoop::Instance().SetDeadline(key, Clock::now() + kAcceptRetry);
      return;
    }
    SocketGuard socket(fd);
    uid_t uid = 0;
    pid_t pid = 0;
    if (!PeerCredentials(fd, uid, pid)) {
      Trace(__LINE__, function, "refused a client of " + name +
                                    ": its credentials are unknown: " + std::strerror(errno));
      continue;
    }
    const std::string peer = "client pid " + std::to_string(pid) + " of " + name;
    if (uid != ::geteuid() && uid != 0) {
      const std::string why = "connection refused: user id " + std::to_string(uid) +
                              " is neither the server's user id " + std::to_string(::geteuid()) +
                              " nor root";
      WriteNow(fd, HelloFrame(FrameKind::kError, Bytes(why)));
      Trace(__LINE__, function, "refused " + peer + ": " + why);
      continue;
    }
    std::shared_ptr<PendingHello> hello;
    try {
      hello = std::make_shared<PendingHello>(fd, weak_from_this(), peer);
    } catch (const std::exception& e) {
      Trace(__LINE__, function, "refused " + peer + ": " + e.what());
      continue;
    }
    socket.Release();  // the hello's now
    if (!hello->Watch()) {
      Trace(__LINE__, function, "refused " + peer + ": the event loop refused it: " +
                                    std::strerror(errno));
      continue;  // its destructor closes the socket
    }
    pending.insert(std::move(hello));
  }
}

void Server::Admit(int fd, const std::string& peer, std::vector<unsigned char> received) {
  std::shared_ptr<Connection> connection;
  try {
    SocketGuard socket(fd);
    ConnectionOptions options;
    options.isServer = true;
    options.moduleIds = moduleIds;
    options.peerName = peer;
    ConnectionEvents events = MakeEvents(bridge, true, weak_from_this());
    connection = Connection::Create(socket.Release(), std::move(options), std::move(events),
                                    std::move(received));
  } catch (const std::exception& e) {
    // The socket is closed already (the guard's or Create's): the client sees its end.
    try {
      Trace(__LINE__, "zelk::proglibs::narvo::Server::Admit", "refused " + peer + ": " + e.what());
    } catch (const std::exception&) {
      // No memory for the line: it is dropped all the same.
    }
    return;
  }
  try {
    Welcome(connection);
  } catch (const std::exception& e) {
    // No memory to go on with it, say: it ends, and its end is told as any other's.
    connection->Close(Connection::Reason("cannot admit it: ", e.what()), true);
  }
}

void Server::Welcome(const std::shared_ptr<Connection>& connection) {
  const char* function = "zelk::proglibs::narvo::Server::Welcome";
  std::shared_ptr<IStub> root;
  try {
    if (rootFactory) root = rootFactory(object, 0, connection);
  } catch (const std::exception& e) {
    Trace(__LINE__, function, "root stub factory of " + name + " threw: " + e.what());
  }
  connection->SetRootStub(std::move(root), interfaceName);
  HelloAck ack;
  bool stopped;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopped = stopping;
    if (!stopped) clients.insert(connection);
    ack.checksum = checksum;
  }
  if (stopped) {
    connection->Close("server unregistered", false);
    return;
  }
  ack.moduleIds = moduleIds;
  if (!connection->SendFrame(FrameKind::kHelloAck, EncodeHelloAck(ack))) return;
  bridge->With([&](Connector& c) { ConnectorAccess::ClientConnected(c, connection); });
  connection->Start();
}

}  // namespace

struct Connector::Impl {
  std::shared_ptr<Bridge> bridge;
  std::mutex mutex;  // checksum, server
  std::string checksum;
  std::shared_ptr<Server> server;
};

Connector::Connector() : impl_(new Impl) { impl_->bridge = std::make_shared<Bridge>(this); }

Connector::~Connector() { DetachNotifications(); }

void Connector::DetachNotifications() {
  UnregisterServerImpl();
  impl_->bridge->Detach();
}

std::shared_ptr<ConnectionHandler> Connector::ConnectImpl(std::string serverName,
                                                          std::string target,
                                                          std::vector<std::string> modules) {
  const char* function = "zelk::proglibs::narvo::Connector::ConnectImpl";
  Rendezvous& rendezvous = Rendezvous::Instance();
  std::string path = target;
  std::string fault;
  if (target.empty()) {
    const std::string dir = SocketDir();
    path = SocketPath(dir, serverName);
    const DirState state = CheckDir(dir, fault);
    if (state == DirState::kMissing) {
      if (trace_enabled(2) != 0) Trace(__LINE__, function, "no server at " + path + ": no " + dir);
      rendezvous.Note(serverName, "");
      return nullptr;
    }
    if (state == DirState::kRefused) {
      Trace(__LINE__, function, "cannot connect to " + path + ": " + fault);
      rendezvous.Note(serverName, fault);
      return nullptr;
    }
  }
  const Clock::time_point deadline = Clock::now() + kConnectTime;
  const int fd = ConnectBy(path, deadline);
  if (fd < 0) {
    if (errno == ETIMEDOUT) {
      fault = "the server's backlog stayed full for " + std::to_string(kConnectTime.count()) + " s";
      Trace(__LINE__, function, "cannot connect to " + path + ": " + fault);
    } else if (trace_enabled(2) != 0) {
      Trace(__LINE__, function, "no server at " + path + ": " + std::strerror(errno));
    }
    rendezvous.Note(serverName, fault);
    return nullptr;
  }
  SocketGuard socket(fd);  // closed on every way out, a failure to allocate included
  // Who answers is checked before a byte goes out: an impostor holding the path learns nothing.
  uid_t uid = 0;
  pid_t pid = 0;
  if (!PeerCredentials(fd, uid, pid)) {
    fault = std::string("the server's credentials are unknown: ") + std::strerror(errno);
  } else if (uid != ::geteuid() && uid != 0) {
    fault = "the server is not trusted: it runs as user id " + std::to_string(uid) +
            ", neither this user id " + std::to_string(::geteuid()) + " nor root";
  }
  // The hello out and its answer in, on this thread, within the deadline.
  Frame frame;
  FrameDecoder decoder(kHelloLimit);
  if (fault.empty()) {
    Hello hello;
    hello.modules = modules;
    const std::vector<unsigned char> out = HelloFrame(FrameKind::kHello, EncodeHello(hello));
    std::size_t sent = 0;
    while (fault.empty() && sent < out.size()) {
      iovec part{const_cast<unsigned char*>(out.data()) + sent, out.size() - sent};
      const long n = SendSome(fd, &part, 1);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        fault = std::string("the hello could not be written: ") + std::strerror(errno);
      } else if (!WaitFor(fd, POLLOUT, deadline)) {
        fault = "the server took no hello within " + std::to_string(kConnectTime.count()) + " s";
      }
    }
  }
  while (fault.empty() && !ReadOneFrame(fd, decoder, frame, fault)) {
    if (!fault.empty()) {
      fault = "no hello answer: " + fault;
    } else if (!WaitFor(fd, POLLIN, deadline)) {
      fault = "no hello answer within " + std::to_string(kConnectTime.count()) + " s";
    }
  }
  std::optional<HelloAck> ack;
  if (!fault.empty()) {
  } else if (frame.Kind() == FrameKind::kError) {
    fault = "the server refused the connection: " +
            std::string(frame.bytes.begin() + kHeaderSize, frame.bytes.end());
  } else if (frame.Kind() != FrameKind::kHelloAck ||
             !(ack = DecodeHelloAck(frame.bytes.data() + kHeaderSize, frame.header.length))) {
    fault = "malformed hello answer";
  } else if (ack->version != kRuntimeVersion) {
    fault = "server speaks runtime version " + std::to_string(ack->version) + ", expected " +
            std::to_string(kRuntimeVersion);
  }
  if (!fault.empty()) {
    Trace(__LINE__, function, "cannot connect to " + path + ": " + fault);
    rendezvous.Note(serverName, fault);
    return nullptr;
  }
  ConnectionOptions options;
  options.isServer = false;
  options.moduleIds = ack->moduleIds;
  options.peerName = "server " + path;
  ConnectionEvents events = MakeEvents(impl_->bridge, false, {});
  std::vector<unsigned char> rest = decoder.TakeHeld();
  // From here on the connection closes the socket, or Create does should it fail.
  auto connection = Connection::Create(socket.Release(), std::move(options), std::move(events),
                                       std::move(rest));
  if (!connection->Start()) {
    fault = "the connection could not start";
    Trace(__LINE__, function, "cannot connect to " + path + ": " + fault);
    rendezvous.Note(serverName, fault);
    return nullptr;
  }
  rendezvous.Note(serverName, "");
  return connection;
}

void Connector::RegisterServerImpl(std::string serverName, bool, std::string interfaceName,
                                   void* object, StubFactory rootFactory,
                                   std::vector<std::string> modules) {
  UnregisterServerImpl();
  const std::string dir = SocketDir();
  auto server = std::make_shared<Server>();
  server->name = serverName;
  server->path = SocketPath(dir, serverName);
  std::string error;
  bool busy = false;
  if (!EnsureDir(dir, error)) {
  } else if ((server->lockFd = LockFile(LockPath(dir, serverName), busy, error)) < 0) {
    if (busy) {
      error = "another server already serves " + serverName + " in " + dir + " (it holds " +
              LockPath(dir, serverName) + ")";
    }
  } else if ((server->listenFd = Listen(server->path, server->inode, error)) < 0) {
  } else if (!ThreadPool::Instance().EnsureLooper()) {
    error = "no thread can be had to serve it";
  } else {
    server->interfaceName = std::move(interfaceName);
    server->object = object;
    server->rootFactory = std::move(rootFactory);
    server->moduleIds = AssignModuleIds(modules);
    server->bridge = impl_->bridge;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::lock_guard<std::mutex> serverLock(server->mutex);
    server->checksum = impl_->checksum;
    server->key = EventLoop::Instance().Add(server->listenFd, EPOLLIN, server);
    if (server->key == 0) {
      error = std::string("the event loop refused it: ") + std::strerror(errno);
    } else {
      impl_->server = server;
      Rendezvous::Instance().Serving(serverName, 1);
    }
  }
  Rendezvous& rendezvous = Rendezvous::Instance();
  if (!error.empty()) {
    Trace(__LINE__, "zelk::proglibs::narvo::Connector::RegisterServerImpl",
          "cannot serve " + serverName + ": " + error);
    server->CloseFiles();
    rendezvous.Note(serverName, error);
    return;
  }
  rendezvous.Note(serverName, "");
}

void Connector::UnregisterServerImpl() {
  std::shared_ptr<Server> server;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    server.swap(impl_->server);
    if (server) Rendezvous::Instance().Serving(server->name, -1);
  }
  if (!server) return;
  if (server->generation != ForkGeneration()) {
    // Registered before this process was forked off the one that serves (as the static
    // objects of a child that exits are destroyed): its socket file and its clients are that
    // process's. They are left alone, and so is the server object, never destroyed here, as
    // its locks may have been held by that process's threads at the fork.
    server->CloseFiles();
    static auto* const leftAlone = new std::vector<std::shared_ptr<Server>>();
    static std::mutex leftAloneMutex;
    std::lock_guard<std::mutex> lock(leftAloneMutex);
    leftAlone->push_back(std::move(server));
    return;
  }
  std::set<std::shared_ptr<Connection>> clients;
  std::set<std::shared_ptr<PendingHello>> pending;
  {
    std::lock_guard<std::mutex> lock(server->mutex);
    server->stopping = true;  // from here on nobody accepts on the listening socket
    if (server->key != 0) EventLoop::Instance().Remove(server->listenFd, server->key);
    server->key = 0;
    clients.swap(server->clients);
    pending.swap(server->pending);
  }
  server->CloseFiles();
  for (const auto& hello : pending) hello->Drop("server unregistered", false);
  for (const auto& client : clients) client->Close("server unregistered", false);
  // The clients' stubs are released on pool threads; wait for that, so that the server's objects
  // are gone when this returns, except for a connection whose call this thread is inside.
  const Clock::time_point deadline = Clock::now() + kEndWait;  // for all of them together
  for (const auto& client : clients) {
    if (client->RunningHere()) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !client->WaitEnded(left)) {
      Trace(__LINE__, "zelk::proglibs::narvo::Connector::UnregisterServerImpl",
            "the clients of " + server->name + " were not all released within " +
                std::to_string(kEndWait.count()) + " ms: calls of theirs still run");
      break;
    }
  }
}

void Connector::SetProtocolChecksum(const std::string& checksum) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->checksum = checksum;
  if (impl_->server) {
    std::lock_guard<std::mutex> serverLock(impl_->server->mutex);
    impl_->server->checksum = checksum;
  }
}

bool IsServing(const std::string& serverName) {
  Rendezvous& rendezvous = Rendezvous::Instance();
  std::lock_guard<std::mutex> lock(rendezvous.mutex);
  return rendezvous.serving.count(serverName) != 0;
}

std::string LastRefusal(const std::string& serverName) {
  Rendezvous& rendezvous = Rendezvous::Instance();
  std::lock_guard<std::mutex> lock(rendezvous.mutex);
  auto found = rendezvous.refusals.find(serverName);
  return found == rendezvous.refusals.end() ? std::string() : found->second;
}

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk
