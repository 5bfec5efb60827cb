// An in-process ConnectionHandler for tests: records what the library asks of the connection,
// keeps its stubs and proxies in the runtime's own object registry, and answers Send from a
// script or from a peer connection wired back to back.
#ifndef VORLU_TESTS_FAKECONNECTION_H
#define VORLU_TESTS_FAKECONNECTION_H

#include <narvo/narvo.h>

#include "registry.h"

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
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
  using ObjectRegistry = zelk::proglibs::narvo::ObjectRegistry;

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
    ObjectRegistry::Release result;  // the registry's answer
  };
  std::vector<Decrease> decreases;
  // Allocate, Send, Free, RemoveProxy and DecreaseStubReferenceCount in the order they came;
  // tests may add entries of their own (an implementation being called) to see the order.
  std::vector<std::string> events;
  std::vector<std::string> moduleQueries;
  int getStubCalls = 0;
  int getOrCreateStubCalls = 0;
  int getOrCreateProxyCalls = 0;

  // --- Objects: kept in the runtime's registry; the looks below count nothing ---

  // Registers the root stub (object id 0), which lives as long as the connection.
  void SetRoot(std::shared_ptr<IStub> stub, const std::string& interfaceName) {
    registry_.SetRoot(std::move(stub), interfaceName);
  }
  // New stubs get ids from `next` on (never lower: ids are not reused).
  void RaiseNextObjectId(int next) { registry_.RaiseNextObjectId(next); }
  ObjectRegistry::StubView FindStub(int objectId) { return registry_.FindStub(objectId); }
  std::size_t StubCount() { return registry_.StubCount(); }
  bool HasProxyEntry(int objectId) { return registry_.HasProxyEntry(objectId); }
  std::size_t ProxyEntryCount() { return registry_.ProxyEntryCount(); }

  // The end of the connection: every stub and proxy entry goes, and later ones are refused.
  void Close() { registry_.Close(); }

  // --- ConnectionHandler ---

  std::shared_ptr<ByteStream> Allocate(int size) override {
    RefuseInFactory("Allocate");
    allocations.push_back(size);
    events.push_back("Allocate " + std::to_string(size));
    return std::make_shared<ByteStream>(size);
  }

  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> stream, bool) override {
    RefuseInFactory("Send");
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
    RefuseInFactory("Free");
    freed.push_back(stream);
    events.push_back("Free");
  }

  unsigned char GetModuleId(std::string moduleName) override {
    moduleQueries.push_back(moduleName);
    return moduleName == "vorlu" ? vorluModuleId : 0;
  }

  bool IsServer() const override { return server; }

  std::shared_ptr<IStub> GetStub(int objectId) override {
    RefuseInFactory("GetStub");
    ++getStubCalls;
    return registry_.GetStub(objectId);
  }

  std::shared_ptr<IStub> GetOrCreateStub(void* object, std::string interfaceName,
                                         zelk::proglibs::narvo::StubFactory factory) override {
    RefuseInFactory("GetOrCreateStub");
    ++getOrCreateStubCalls;
    return registry_.GetOrCreateStub(object, std::move(interfaceName), Guarded(std::move(factory)),
                                     shared_from_this());
  }

  std::shared_ptr<IProxy> GetOrCreateProxy(int objectId,
                                           zelk::proglibs::narvo::ProxyFactory factory) override {
    RefuseInFactory("GetOrCreateProxy");
    ++getOrCreateProxyCalls;
    return registry_.GetOrCreateProxy(objectId, Guarded(std::move(factory)), shared_from_this());
  }

  void RemoveProxy(int objectId) override {
    RefuseInFactory("RemoveProxy");
    removedProxies.push_back(objectId);
    events.push_back("RemoveProxy " + std::to_string(objectId));
    registry_.RemoveProxy(objectId);
  }

  // As the runtime does, an empty stub is ignored and a refused release changes nothing.
  void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                  std::string interfaceName) override {
    RefuseInFactory("DecreaseStubReferenceCount");
    events.push_back("DecreaseStubReferenceCount " + std::to_string(count) + " " + interfaceName);
    const ObjectRegistry::Release result = stub ? registry_.DecreaseStubReferenceCount(stub, count)
                                                : ObjectRegistry::Release::kUnknownStub;
    decreases.push_back(Decrease{stub.get(), count, interfaceName, result});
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

  // Factories run under the registry's lock, where the runtime lets them call only GetModuleId
  // and IsServer; any other call from one fails here instead of deadlocking.
  void RefuseInFactory(const char* operation) const {
    if (inFactory_) {
      throw std::logic_error(std::string(operation) + " called from a stub or proxy factory");
    }
  }
  template <typename R, typename... A>
  std::function<R(A...)> Guarded(std::function<R(A...)> factory) {
    if (!factory) return nullptr;
    return [this, factory = std::move(factory)](A... args) {
      inFactory_ = true;
      struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
      } reset{inFactory_};
      return factory(std::move(args)...);
    };
  }

  ObjectRegistry registry_;
  bool inFactory_ = false;
};

}  // namespace testsupport

#endif
