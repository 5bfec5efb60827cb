// The connector and the listener: opening client connections and serving registered servers.
#include "connection.h"
#include "dispatch.h"
#include "frame.h"
#include "hello.h"
#include "socket.h"

#include <kep/trace.h>
#include <narvo/connector.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace zelk {
namespace proglibs {
namespace narvo {

namespace {

constexpr int kHelloTimeoutMs = 5000;
constexpr std::uint32_t kHelloLimit = 64 * 1024;
constexpr int kServerLingerMs = 200;

void Trace(int line, const char* function, const std::string& text) {
  kep_trc_log(__FILE__, line, function, "NARVO", kep_trc_msg(text.c_str()));
}

bool SendText(int fd, FrameKind kind, const std::vector<unsigned char>& bytes) {
  WireHeader header{};
  header.kind = static_cast<std::uint32_t>(kind);
  std::vector<unsigned char> copy(bytes);
  return WriteFrame(fd, header, copy.data(), copy.size(), false);
}

bool SendText(int fd, FrameKind kind, const std::string& text) {
  return SendText(fd, kind, std::vector<unsigned char>(text.begin(), text.end()));
}

// Lets connections call the connector's virtuals without owning it: the connector may or may
// not be held by a shared_ptr. The destructor detaches it and waits for calls in progress.
class Bridge {
 public:
  explicit Bridge(Connector* target) : target_(target) {}

  template <typename F>
  void With(F&& f) {
    Connector* target;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      target = target_;
      if (target == nullptr) return;
      ++inflight_;
    }
    struct Done {
      Bridge* bridge;
      ~Done() {
        std::lock_guard<std::mutex> lock(bridge->mutex_);
        --bridge->inflight_;
        bridge->idle_.notify_all();
      }
    } done{this};
    f(*target);
  }

  void Detach() {
    std::unique_lock<std::mutex> lock(mutex_);
    target_ = nullptr;
    idle_.wait(lock, [this] { return inflight_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  Connector* target_;
  int inflight_ = 0;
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

// One registered server: its listening socket, accept thread and the connections it serves.
struct Server {
  std::string name;
  std::string path;
  ino_t inode = 0;
  int listenFd = -1;
  int stopFd = -1;
  std::string interfaceName;
  void* object = nullptr;
  StubFactory rootFactory;
  std::map<std::string, unsigned char> moduleIds;
  std::shared_ptr<Bridge> bridge;
  std::thread acceptor;

  std::mutex mutex;  // checksum, stopping, clients
  std::string checksum;
  bool stopping = false;
  std::set<std::shared_ptr<Connection>> clients;
};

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

// Runs on a pool thread for each accepted socket: credentials, hello, root stub, then serving.
void Admit(const std::shared_ptr<Server>& server, int fd) {
  const char* function = "zelk::proglibs::narvo::Connector::Admit";
  uid_t uid = 0;
  pid_t pid = 0;
  if (!PeerUid(fd, uid, pid)) {
    Trace(__LINE__, function, "refused a client of " + server->name + ": " +
                                  std::string("its credentials are unknown: ") +
                                  std::strerror(errno));
    ::close(fd);
    return;
  }
  std::string peer = "client pid " + std::to_string(pid) + " of " + server->name;
  if (uid != ::geteuid() && uid != 0) {
    std::string why = "connection refused: user id " + std::to_string(uid) +
                      " is neither the server's user id " + std::to_string(::geteuid()) +
                      " nor root";
    SendText(fd, FrameKind::kError, why);
    Trace(__LINE__, function, "refused " + peer + ": " + why);
    ::close(fd);
    return;
  }
  ReadResult frame = ReadFrame(fd, kHelloLimit, kHelloTimeoutMs);
  std::string fault;
  std::optional<Hello> hello;
  if (frame.status != ReadStatus::kOk) {
    fault = "no hello: " + Describe(frame.status);
  } else if (frame.header.kind != static_cast<std::uint32_t>(FrameKind::kHello)) {
    fault = "first frame is not a hello (kind " + std::to_string(frame.header.kind) + ")";
  } else if (!(hello = DecodeHello(frame.buffer.data() + kHeaderSize, frame.header.length))) {
    fault = "malformed hello";
  } else if (hello->version != kRuntimeVersion) {
    fault = "hello of runtime version " + std::to_string(hello->version) +
            ", this server speaks version " + std::to_string(kRuntimeVersion);
    SendText(fd, FrameKind::kError, fault);
  }
  if (!fault.empty()) {
    Trace(__LINE__, function, "disconnected " + peer + ": " + fault);
    ::close(fd);
    return;
  }

  ConnectionOptions options;
  options.isServer = true;
  options.moduleIds = server->moduleIds;
  options.lingerMs = kServerLingerMs;
  options.peerName = peer;
  auto connection = Connection::Create(fd, std::move(options),
                                       MakeEvents(server->bridge, true, server));
  std::shared_ptr<IStub> root;
  try {
    if (server->rootFactory) root = server->rootFactory(server->object, 0, connection);
  } catch (const std::exception& e) {
    Trace(__LINE__, function, "root stub factory of " + server->name + " threw: " + e.what());
  }
  connection->SetRootStub(std::move(root), server->interfaceName);
  {
    std::lock_guard<std::mutex> lock(server->mutex);
    if (server->stopping) {
      connection->Close("server unregistered", false);
      return;
    }
    server->clients.insert(connection);
  }
  HelloAck ack;
  {
    std::lock_guard<std::mutex> lock(server->mutex);
    ack.checksum = server->checksum;
  }
  ack.moduleIds = server->moduleIds;
  if (!SendText(fd, FrameKind::kHelloAck, EncodeHelloAck(ack))) {
    connection->Close("hello answer could not be written", true);
    return;
  }
  server->bridge->With([&](Connector& c) { ConnectorAccess::ClientConnected(c, connection); });
  connection->Start();
}

void Accept(const std::shared_ptr<Server>& server) {
  for (;;) {
    pollfd fds[2] = {{server->listenFd, POLLIN, 0}, {server->stopFd, POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = ::accept4(server->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        Trace(__LINE__, "zelk::proglibs::narvo::Connector::Accept",
              "accept at " + server->path + " failed: " + std::strerror(errno));
        ::poll(nullptr, 0, 100);
        continue;
      }
      return;
    }
    ThreadPool::Instance().Post([server, fd] { Admit(server, fd); });
  }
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
  std::string path = target.empty() ? SocketPath(SocketDir(), serverName) : target;
  int fd = Connect(path);
  if (fd < 0) {
    if (trace_enabled(2) != 0) {
      Trace(__LINE__, function, "no server at " + path + ": " + std::strerror(errno));
    }
    return nullptr;
  }
  Hello hello;
  hello.modules = modules;
  ReadResult frame;
  if (SendText(fd, FrameKind::kHello, EncodeHello(hello))) {
    frame = ReadFrame(fd, kHelloLimit, kHelloTimeoutMs);
  }
  std::string fault;
  std::optional<HelloAck> ack;
  if (frame.status != ReadStatus::kOk) {
    fault = "no hello answer: " + Describe(frame.status);
  } else if (frame.header.kind == static_cast<std::uint32_t>(FrameKind::kError)) {
    fault = "the server refused the connection: " +
            std::string(frame.buffer.begin() + kHeaderSize, frame.buffer.end());
  } else if (frame.header.kind != static_cast<std::uint32_t>(FrameKind::kHelloAck) ||
             !(ack = DecodeHelloAck(frame.buffer.data() + kHeaderSize, frame.header.length))) {
    fault = "malformed hello answer";
  } else if (ack->version != kRuntimeVersion) {
    fault = "server speaks runtime version " + std::to_string(ack->version) + ", expected " +
            std::to_string(kRuntimeVersion);
  }
  if (!fault.empty()) {
    Trace(__LINE__, function, "cannot connect to " + path + ": " + fault);
    ::close(fd);
    return nullptr;
  }
  ConnectionOptions options;
  options.isServer = false;
  options.moduleIds = ack->moduleIds;
  options.peerName = "server " + path;
  auto connection =
      Connection::Create(fd, std::move(options), MakeEvents(impl_->bridge, false, {}));
  connection->Start();
  return connection;
}

void Connector::RegisterServerImpl(std::string serverName, bool, std::string interfaceName,
                                   void* object, StubFactory rootFactory,
                                   std::vector<std::string> modules) {
  const char* function = "zelk::proglibs::narvo::Connector::RegisterServerImpl";
  UnregisterServerImpl();
  std::string dir = SocketDir();
  std::string error;
  if (!EnsureDir(dir, error)) {
    Trace(__LINE__, function, "cannot serve " + serverName + ": " + error);
    return;
  }
  auto server = std::make_shared<Server>();
  server->name = serverName;
  server->path = SocketPath(dir, serverName);
  server->listenFd = Listen(server->path, server->inode, error);
  if (server->listenFd < 0) {
    Trace(__LINE__, function, "cannot serve " + serverName + ": " + error);
    return;
  }
  server->stopFd = ::eventfd(0, EFD_CLOEXEC);
  server->interfaceName = std::move(interfaceName);
  server->object = object;
  server->rootFactory = std::move(rootFactory);
  server->moduleIds = AssignModuleIds(modules);
  server->bridge = impl_->bridge;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  server->checksum = impl_->checksum;
  server->acceptor = std::thread([server] { Accept(server); });
  impl_->server = std::move(server);
}

void Connector::UnregisterServerImpl() {
  std::shared_ptr<Server> server;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    server.swap(impl_->server);
  }
  if (!server) return;
  std::uint64_t one = 1;
  ssize_t written = ::write(server->stopFd, &one, sizeof one);
  (void)written;
  if (server->acceptor.joinable()) server->acceptor.join();
  struct stat info;
  if (::stat(server->path.c_str(), &info) == 0 && info.st_ino == server->inode) {
    ::unlink(server->path.c_str());
  }
  ::close(server->listenFd);
  ::close(server->stopFd);
  std::set<std::shared_ptr<Connection>> clients;
  {
    std::lock_guard<std::mutex> lock(server->mutex);
    server->stopping = true;
    clients.swap(server->clients);
  }
  for (const auto& client : clients) client->Close("server unregistered", false);
}

void Connector::SetProtocolChecksum(const std::string& checksum) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->checksum = checksum;
  if (impl_->server) {
    std::lock_guard<std::mutex> serverLock(impl_->server->mutex);
    impl_->server->checksum = checksum;
  }
}

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk
