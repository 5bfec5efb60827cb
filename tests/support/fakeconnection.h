// An in-process ConnectionHandler for tests: records what the library asks of the connection,
// keeps stub and proxy registries as the runtime does, and answers Send from a script or from a
// peer connection wired back to back.
#ifndef VORLU_TESTS_FAKECONNECTION_H
#define VORLU_TESTS_FAKECONNECTION_H

#include <narvo/narvo.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

using Bytes = std::vector<unsigned char>;

// Builds expected wire bytes: ints in native order, strings as 4-byte length then bytes.
class WireBytes {
 public:
  WireBytes& Int(int value) {
    unsigned char raw[sizeof value];
    std::memcpy(raw, &value, sizeof value);
    bytes_.insert(bytes_.end(), raw, raw + sizeof value);
    return *this;
  }
  WireBytes& Byte(unsigned char value) {
    bytes_.push_back(value);
    return *this;
  }
  WireBytes& Bool(bool value) { return Byte(value ? 1 : 0); }
  WireBytes& Str(const std::string& value) {
    Int(static_cast<int>(value.size()));
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    return *this;
  }
  WireBytes& Raw(const Bytes& more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
    return *this;
  }
  operator Bytes() const { return bytes_; }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

inline Bytes PayloadOf(const zelk::proglibs::narvo::ByteStream& stream) {
  return Bytes(stream.Data(), stream.Data() + stream.Size());
}

class FakeConnection : public zelk::proglibs::narvo::ConnectionHandler,
                       public std::enable_shared_from_this<FakeConnection> {
 public:
  using ByteStream = zelk::proglibs::narvo::ByteStream;
  using IProxy = zelk::proglibs::narvo::IProxy;
  using IStub = zelk::proglibs::narvo::IStub;

  static std::shared_ptr<FakeConnection> Make(bool isServer, unsigned char moduleId = 0x5A) {
    auto connection = std::make_shared<FakeConnection>();
    connection->server = isServer;
    connection->vorluModuleId = moduleId;
    return connection;
  }

  // --- Switches and script ---
  bool server = false;
  unsigned char vorluModuleId = 0x5A;  // what GetModuleId("vorlu") answers; other names get 0
  bool lost = false;                   // Send returns an empty reply
  bool throwOnSend = false;            // Send throws RemoteError
  std::deque<std::optional<Bytes>> replies;  // one per Send; nullopt: an empty reply pointer
  std::weak_ptr<FakeConnection> peer;  // when set (and no script is left), Send calls its stubs
  int nextObjectId = 1;                // ids for new stubs; never reused

  // --- Records ---
  std::vector<int> allocations;
  std::vector<Bytes> sent;
  std::vector<std::shared_ptr<ByteStream>> replied;  // every reply Send returned (or nullptr)
  std::vector<std::shared_ptr<ByteStream>> freed;
  std::vector<int> removedProxies;
  struct Decrease {
    IStub* stub;  // identity only: the record must not keep the stub alive
    int count;
    std::string interfaceName;
  };
  std::vector<Decrease> decreases;
  // Allocate, Send, Free, RemoveProxy and DecreaseStubReferenceCount in the order they came;
  // tests may add entries of their own (an implementation being called) to see the order.
  std::vector<std::string> events;
  std::vector<std::string> moduleQueries;
  int getStubCalls = 0;
  int getOrCreateStubCalls = 0;
  int getOrCreateProxyCalls = 0;

  // --- Registries ---
  struct StubEntry {
    void* object;
    std::string interfaceName;
    std::shared_ptr<IStub> stub;
  };
  std::map<int, StubEntry> stubs;
  std::map<int, std::weak_ptr<IProxy>> proxies;

  // Registers the root stub (object id 0), which lives as long as the connection.
  void RegisterRoot(void* object, const std::string& interfaceName, std::shared_ptr<IStub> stub) {
    stubs[0] = StubEntry{object, interfaceName, std::move(stub)};
  }

  // The end of the connection: every stub and proxy entry goes.
  void Close() {
    std::map<int, StubEntry> dropped;
    dropped.swap(stubs);
    proxies.clear();
    dropped.clear();
  }

  // --- ConnectionHandler ---

  std::shared_ptr<ByteStream> Allocate(int size) override {
    allocations.push_back(size);
    events.push_back("Allocate " + std::to_string(size));
    return std::make_shared<ByteStream>(size);
  }

  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> stream, bool) override {
    sent.push_back(PayloadOf(*stream));
    events.push_back("Send");
    if (throwOnSend) throw zelk::proglibs::narvo::RemoteError("send failed");
    std::shared_ptr<ByteStream> reply;
    if (lost) {
      reply = nullptr;
    } else if (!replies.empty()) {
      std::optional<Bytes> next = std::move(replies.front());
      replies.pop_front();
      if (next) reply = std::make_shared<ByteStream>(*next);
    } else if (auto target = peer.lock()) {
      reply = target->Deliver(PayloadOf(*stream));
    } else {
      reply = std::make_shared<ByteStream>(Bytes{});
    }
    replied.push_back(reply);
    return reply;
  }

  void Free(std::shared_ptr<ByteStream> stream) override {
    freed.push_back(stream);
    events.push_back("Free");
  }

  unsigned char GetModuleId(std::string moduleName) override {
    moduleQueries.push_back(moduleName);
    return moduleName == "vorlu" ? vorluModuleId : 0;
  }

  bool IsServer() const override { return server; }

  std::shared_ptr<IStub> GetStub(int objectId) override {
    ++getStubCalls;
    auto it = stubs.find(objectId);
    return it == stubs.end() ? nullptr : it->second.stub;
  }

  std::shared_ptr<IStub> GetOrCreateStub(void* object, std::string interfaceName,
                                         zelk::proglibs::narvo::StubFactory factory) override {
    ++getOrCreateStubCalls;
    for (auto& entry : stubs) {
      if (entry.second.object == object && entry.second.interfaceName == interfaceName) {
        entry.second.stub->IncreaseReferenceCount();
        return entry.second.stub;
      }
    }
    const int objectId = nextObjectId++;
    std::shared_ptr<IStub> stub = factory(object, objectId, shared_from_this());
    stubs[objectId] = StubEntry{object, interfaceName, stub};
    return stub;
  }

  std::shared_ptr<IProxy> GetOrCreateProxy(int objectId,
                                           zelk::proglibs::narvo::ProxyFactory factory) override {
    ++getOrCreateProxyCalls;
    auto it = proxies.find(objectId);
    if (it != proxies.end()) {
      if (std::shared_ptr<IProxy> live = it->second.lock()) {
        live->IncreaseReferenceCount();
        return live;
      }
    }
    std::shared_ptr<IProxy> made = factory(objectId, shared_from_this());
    proxies[objectId] = made;
    return made;
  }

  void RemoveProxy(int objectId) override {
    removedProxies.push_back(objectId);
    events.push_back("RemoveProxy " + std::to_string(objectId));
    auto it = proxies.find(objectId);
    if (it != proxies.end() && it->second.expired()) proxies.erase(it);
  }

  void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                  std::string interfaceName) override {
    decreases.push_back(Decrease{stub.get(), count, interfaceName});
    events.push_back("DecreaseStubReferenceCount " + std::to_string(count) + " " + interfaceName);
    if (stub->DecreaseReferenceCount(count) > 0) return;
    for (auto it = stubs.begin(); it != stubs.end(); ++it) {
      if (it->first != 0 && it->second.stub == stub) {
        std::shared_ptr<IStub> dropped = std::move(it->second.stub);
        stubs.erase(it);
        return;  // `dropped` goes here, after the registry is consistent again
      }
    }
  }

 private:
  // A call arriving from the peer: the stub of its object id runs it. No reply is an error, as
  // the runtime reports it.
  std::shared_ptr<ByteStream> Deliver(const Bytes& message) {
    auto incoming = std::make_shared<ByteStream>(message);
    int objectId;
    std::memcpy(&objectId, incoming->Read(sizeof objectId), sizeof objectId);
    std::shared_ptr<IStub> stub = GetStub(objectId);
    if (!stub) throw zelk::proglibs::narvo::RemoteError("no stub " + std::to_string(objectId));
    std::shared_ptr<ByteStream> reply = stub->Receive(incoming, shared_from_this());
    if (!reply) throw zelk::proglibs::narvo::RemoteError("no reply");
    return std::make_shared<ByteStream>(PayloadOf(*reply));
  }
};

}  // namespace testsupport

#endif
