// Test stubs, a connector that exposes its protected operations, and socket fixtures for the
// runtime's tests.
#ifndef NARVO_TESTS_TESTKIT_H
#define NARVO_TESTS_TESTKIT_H

#include "connection.h"
#include "frame.h"

#include <narvo/connector.h>
#include <narvo/errors.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

namespace narvo = zelk::proglibs::narvo;

// Methods of TestStub. A call message is: object id, method id, arguments (ints are 4 bytes).
enum Method : int {
  kEcho = 1,     // replies with the rest of the message
  kThrow = 2,    // throws std::runtime_error("boom: " + rest)
  kNoReply = 3,  // returns no reply
  kBounce = 4,   // (depth, peer object id): calls the peer's kBounce with depth-1, replies depth
  kSlowEcho = 5, // (milliseconds, bytes...): sleeps, then echoes the bytes
  kFill = 7,     // (bytes): replies with that many bytes (6 is narvo_peer serve-relay's)
};

// narvo_peer serve-guess's calls on guessed chains: how many after each call, to which object.
constexpr int kGuesses = 64;
constexpr int kNoSuchObject = 999;

inline std::vector<unsigned char> Ints(std::initializer_list<int> values) {
  std::vector<unsigned char> out(values.size() * 4);
  std::size_t at = 0;
  for (int v : values) {
    std::memcpy(out.data() + at, &v, 4);
    at += 4;
  }
  return out;
}

inline int ReadInt(narvo::ByteStream& s) {
  int v;
  std::memcpy(&v, s.Read(4), 4);
  return v;
}

// Sends object id, method, then `args`; returns the reply (empty when the connection is gone).
inline std::shared_ptr<narvo::ByteStream> Call(const std::shared_ptr<narvo::ConnectionHandler>& h,
                                               int objectId, int method,
                                               const std::vector<unsigned char>& args = {}) {
  auto request = h->Allocate(static_cast<int>(8 + args.size()));
  request->Write(&objectId, 4);
  request->Write(&method, 4);
  if (!args.empty()) request->Write(args.data(), static_cast<unsigned>(args.size()));
  return h->Send(request, true);
}

inline std::string Text(const std::shared_ptr<narvo::ByteStream>& s) {
  return std::string(reinterpret_cast<const char*>(s->Data()), static_cast<std::size_t>(s->Size()));
}

// Records where bounce calls ran.
struct Trail {
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  void Add() {
    std::lock_guard<std::mutex> lock(mutex);
    threads.push_back(std::this_thread::get_id());
  }
  std::set<std::thread::id> Distinct() {
    std::lock_guard<std::mutex> lock(mutex);
    return {threads.begin(), threads.end()};
  }
};

// A stub that counts like the library's stubs and keeps `object` alive while registered.
class TestStub : public narvo::IStub {
 public:
  TestStub(std::shared_ptr<void> object, int id, std::shared_ptr<Trail> trail = nullptr)
      : object_(std::move(object)), id_(id), trail_(std::move(trail)) {}

  int GetObjectId() override { return id_; }
  void* GetObjectPointer() override { return object_.get(); }
  void IncreaseReferenceCount() override { ++count_; }
  int DecreaseReferenceCount(int count) override { return count_ -= count; }
  bool Accepts(std::int32_t) override { return true; }
  int Count() const { return count_; }

  std::shared_ptr<narvo::ByteStream> Receive(std::shared_ptr<narvo::ByteStream> m,
                                             std::shared_ptr<narvo::ConnectionHandler> h) override {
    int method = ReadInt(*m);
    switch (method) {
      case kEcho: return Echo(*m, h);
      case kThrow: throw std::runtime_error("boom: " + Rest(*m));
      case kNoReply: return nullptr;
      case kBounce: {
        if (trail_) trail_->Add();
        int depth = ReadInt(*m);
        int peer = ReadInt(*m);
        int reached = depth;
        if (depth > 0) {
          auto reply = Call(h, peer, kBounce, Ints({depth - 1, id_}));
          if (!reply) throw std::runtime_error("peer gone");
          reached = ReadInt(*reply);
        }
        auto out = h->Allocate(4);
        out->Write(&reached, 4);
        return out;
      }
      case kSlowEcho:
        std::this_thread::sleep_for(std::chrono::milliseconds(ReadInt(*m)));
        return Echo(*m, h);
      case kFill: {
        const int size = ReadInt(*m);
        auto out = h->Allocate(size);
        constexpr int kChunk = 65536;
        const std::vector<unsigned char> chunk(kChunk, 'f');
        for (int left = size; left > 0; left -= kChunk) {
          out->Write(chunk.data(), static_cast<unsigned>(std::min(left, kChunk)));
        }
        return out;
      }
      default: return nullptr;
    }
  }

 private:
  static std::string Rest(narvo::ByteStream& m) {
    int n = m.Remaining();
    return std::string(reinterpret_cast<const char*>(m.Read(static_cast<unsigned>(n))),
                       static_cast<std::size_t>(n));
  }
  static std::shared_ptr<narvo::ByteStream> Echo(narvo::ByteStream& m,
                                                 const std::shared_ptr<narvo::ConnectionHandler>& h) {
    std::string rest = Rest(m);
    auto out = h->Allocate(static_cast<int>(rest.size()));
    out->Write(rest.data(), static_cast<unsigned>(rest.size()));
    return out;
  }

  std::shared_ptr<void> object_;
  int id_;
  std::shared_ptr<Trail> trail_;
  int count_ = 1;
};

inline narvo::StubFactory TestStubFactory(std::shared_ptr<void> object,
                                          std::shared_ptr<Trail> trail = nullptr) {
  return [object, trail](void*, int id, std::shared_ptr<narvo::ConnectionHandler>) {
    return std::make_shared<TestStub>(object, id, trail);
  };
}

// A connector whose operations are public and whose notifications are counted.
class TestConnector : public narvo::Connector {
 public:
  using Connector::ConnectImpl;
  using Connector::RegisterServerImpl;
  using Connector::SetProtocolChecksum;
  using Connector::UnregisterServerImpl;
  ~TestConnector() override { DetachNotifications(); }

  // Serves `name` with a TestStub root holding `object`.
  void Serve(const std::string& name, std::shared_ptr<void> object = std::make_shared<int>(0),
             std::shared_ptr<Trail> trail = nullptr) {
    RegisterServerImpl(name, false, "Test", object.get(), TestStubFactory(object, trail),
                       {"vorlu"});
  }
  std::shared_ptr<narvo::ConnectionHandler> Open(const std::string& name,
                                                 const std::string& target = "") {
    return ConnectImpl(name, target, {"vorlu"});
  }

  void LogCall(std::shared_ptr<narvo::ConnectionHandler>, int, int) override {
    ++logged;
    if (const int ms = logCallSleepMs) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  std::shared_ptr<narvo::ByteStream> Receive(std::shared_ptr<narvo::ByteStream>,
                                             std::shared_ptr<narvo::ConnectionHandler>) override {
    ++unknown;
    return nullptr;
  }
  // Overrides IReceiver's and IServerListener's Disconnected alike; told apart by IsServer.
  void Disconnected(std::shared_ptr<narvo::ConnectionHandler> h) override {
    ++(h->IsServer() ? serverSideEnded : clientSideEnded);
  }
  void ClientConnected(std::shared_ptr<narvo::ConnectionHandler> h) override {
    std::lock_guard<std::mutex> lock(mutex);
    clients.push_back(h);
    ++connected;
    changed.notify_all();
  }

  // The served client connections seen so far.
  std::shared_ptr<narvo::ConnectionHandler> WaitClient(std::size_t index) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return clients.size() > index; });
    return clients.size() > index ? clients[index] : nullptr;
  }

  std::atomic<int> logged{0}, unknown{0}, clientSideEnded{0}, connected{0}, serverSideEnded{0};
  // How long each LogCall takes: a call held inside the connector's notification.
  std::atomic<int> logCallSleepMs{0};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<narvo::ConnectionHandler>> clients;
};

// A fresh socket directory in NARVO_SOCKET_DIR for the lifetime of the object.
class SocketDir {
 public:
  SocketDir() {
    char pattern[] = "/tmp/narvo-test-XXXXXX";
    base_ = ::mkdtemp(pattern);
    path_ = base_ + "/sockets";
    ::setenv("NARVO_SOCKET_DIR", path_.c_str(), 1);
  }
  ~SocketDir() {
    std::string command = "rm -rf '" + base_ + "'";
    if (std::system(command.c_str()) != 0) {
    }
  }
  const std::string& Path() const { return path_; }
  std::string Socket(const std::string& name) const { return path_ + "/" + name + ".sock"; }

 private:
  std::string base_;
  std::string path_;
};

// Two started connections over a socketpair: `client` and `server` (IsServer true, linger on).
struct Pair {
  std::shared_ptr<narvo::Connection> client, server;
  std::atomic<int> clientEnded{0}, serverEnded{0};

  explicit Pair(narvo::ConnectionEvents clientEvents = {}, narvo::ConnectionEvents serverEvents = {},
                std::uint32_t limit = narvo::kDefaultFrameLimit) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    auto wrap = [](std::atomic<int>& counter, narvo::ConnectionEvents e) {
      auto previous = e.disconnected;
      e.disconnected = [&counter, previous](const std::shared_ptr<narvo::ConnectionHandler>& h) {
        ++counter;
        if (previous) previous(h);
      };
      return e;
    };
    narvo::ConnectionOptions c;
    c.moduleIds = {{"vorlu", 1}};
    c.frameLimit = limit;
    c.peerName = "test server";
    narvo::ConnectionOptions s = c;
    s.isServer = true;
    s.peerName = "test client";
    client = narvo::Connection::Create(fds[0], c, wrap(clientEnded, std::move(clientEvents)));
    server = narvo::Connection::Create(fds[1], s, wrap(serverEnded, std::move(serverEvents)));
  }
  void Start() {
    client->Start();
    server->Start();
  }
  // The ends' notifications count into this object: they must be done before it goes.
  ~Pair() {
    for (auto* end : {&client, &server}) {
      if (!*end) continue;
      (*end)->Close("test over", false);
      (*end)->WaitEnded(std::chrono::seconds(10));
    }
  }
};

// A blocking raw socket connected to `path`, or -1: for tests that play a peer by hand.
inline int RawConnect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// Writes one whole frame of `kind` carrying `payload` to a blocking socket.
inline bool WriteRawFrame(int fd, narvo::FrameKind kind, const std::vector<unsigned char>& payload,
                          std::uint32_t requestId = 0) {
  auto bytes = narvo::EncodeFrame(narvo::MakeHeader(kind, 0, requestId), payload.data(),
                                  payload.size());
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The next frame a peer sent on `fd`, read within `timeoutMs`.
struct RawRead {
  enum Status { kFrame, kEof, kTruncated, kBad, kError, kTimeout } status = kError;
  narvo::Frame frame;
};
inline RawRead ReadRawFrame(int fd, narvo::FrameDecoder& decoder, int timeoutMs = 5000) {
  RawRead out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    narvo::HeaderFault fault;
    switch (decoder.Next(out.frame, fault)) {
      case narvo::FrameDecoder::Result::kFrame: out.status = RawRead::kFrame; return out;
      case narvo::FrameDecoder::Result::kBad: out.status = RawRead::kBad; return out;
      case narvo::FrameDecoder::Result::kNeedMore: break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      out.status = RawRead::kTimeout;
      return out;
    }
    std::size_t room;
    unsigned char* at = decoder.Room(room);
    const ssize_t got = ::recv(fd, at, room, 0);
    if (got == 0) {
      out.status = decoder.Partial() ? RawRead::kTruncated : RawRead::kEof;
      return out;
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      out.status = RawRead::kError;
      return out;
    }
    decoder.Commit(static_cast<std::size_t>(got));
  }
}
inline RawRead ReadRawFrame(int fd, int timeoutMs = 5000) {
  narvo::FrameDecoder decoder(narvo::kDefaultFrameLimit);
  return ReadRawFrame(fd, decoder, timeoutMs);
}

// Waits up to `limit` for `condition`.
template <typename F>
bool Eventually(F condition, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testkit

#endif
