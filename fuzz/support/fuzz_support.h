// What the fuzz targets share: a fake connection that serves one thread, implementations of the
// three interfaces that accept everything, a trace sink that counts reports, and a check that
// stops the run with a message when an invariant breaks.
#ifndef VORLU_FUZZ_SUPPORT_H
#define VORLU_FUZZ_SUPPORT_H

#include <kep/sink.h>
#include <narvo/narvo.h>
#include <vorlu/vorlu.h>

#include "registry.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace fuzzsupport {

using zelk::iface::Vorlu::IDiagnostics;
using zelk::iface::Vorlu::IDiagnosticsManagement;
using zelk::iface::Vorlu::IDiagnosticsObserver;
using zelk::iface::Vorlu::MediaId;
using zelk::iface::Vorlu::StartTestResult;
using zelk::iface::Vorlu::TestEndedReason;
using zelk::iface::Vorlu::TestValue;
using zelk::proglibs::narvo::ByteStream;
using zelk::proglibs::narvo::ConnectionHandler;
using zelk::proglibs::narvo::IProxy;
using zelk::proglibs::narvo::IStub;
using zelk::proglibs::narvo::ProxyFactory;
using zelk::proglibs::narvo::StubFactory;

// Aborts (a finding) with `what` when `ok` is false.
inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

inline std::vector<unsigned char> Bytes(const std::uint8_t* data, std::size_t size) {
  return std::vector<unsigned char>(data, data + size);
}

// Counts the fatal reports made while it lives; writes nothing out.
class QuietReports {
 public:
  // The runtime's threads may report at the same time, so the sink takes a lock.
  QuietReports() {
    kep::SetSink([this](const kep::Record& record) {
      if (!record.fatal) return;
      std::lock_guard<std::mutex> lock(mutex_);
      ++fatal_;
      last_ = record.message;
    });
  }
  ~QuietReports() { kep::SetSink(nullptr); }
  QuietReports(const QuietReports&) = delete;
  QuietReports& operator=(const QuietReports&) = delete;
  int Fatal() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fatal_;
  }
  std::string Last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

 private:
  mutable std::mutex mutex_;
  int fatal_ = 0;
  std::string last_;
};

// A connection with no peer, for one thread, whose stubs and proxies live in the runtime's object
// registry. Send answers every message with an empty reply, or reports the connection lost when
// `lost` is set. Counts what a stub does with it, so a target can check that a request was given
// back and a reply allocated once.
class FakeConnection : public ConnectionHandler,
                       public std::enable_shared_from_this<FakeConnection> {
 public:
  explicit FakeConnection(bool isServer) : isServer_(isServer) {}

  int allocations = 0;
  int frees = 0;
  int sends = 0;
  bool lost = false;

  // Makes `stub` reachable as `objectId` under `interfaceName`: the root (0), or an id that this
  // connection has not given out yet.
  void Register(int objectId, std::shared_ptr<IStub> stub, const std::string& interfaceName) {
    if (objectId == 0) {
      registry_.SetRoot(std::move(stub), interfaceName);
      return;
    }
    Check(registry_.NextObjectId() <= objectId, "an object id registered twice");
    registry_.RaiseNextObjectId(objectId);
    Check(GetOrCreateStub(stub->GetObjectPointer(), interfaceName,
                          [&stub](void*, int, std::shared_ptr<ConnectionHandler>) { return stub; }) ==
              stub,
          "an object registered twice under one interface");
  }

  // Ends the connection: every stub and proxy entry goes, which breaks the stub-to-connection
  // cycles.
  void Close() { registry_.Close(); }
  std::size_t StubCount() { return registry_.StubCount(); }

  std::shared_ptr<ByteStream> Allocate(int size) override {
    CheckNotInFactory();
    ++allocations;
    return std::make_shared<ByteStream>(size);
  }
  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> stream, bool) override {
    CheckNotInFactory();
    Check(stream != nullptr, "Send of an empty stream");
    ++sends;
    if (lost) return nullptr;
    return std::make_shared<ByteStream>(std::vector<unsigned char>());
  }
  void Free(std::shared_ptr<ByteStream>) override {
    CheckNotInFactory();
    ++frees;
  }
  unsigned char GetModuleId(std::string moduleName) override { return moduleName == "vorlu" ? 1 : 0; }
  bool IsServer() const override { return isServer_; }
  std::shared_ptr<IStub> GetStub(int objectId) override {
    CheckNotInFactory();
    return registry_.GetStub(objectId);
  }
  std::shared_ptr<IStub> GetOrCreateStub(void* object, std::string interfaceName,
                                         StubFactory factory) override {
    CheckNotInFactory();
    StubFactory checked;
    if (factory) {
      checked = [this, &factory](void* o, int id, std::shared_ptr<ConnectionHandler> handler) {
        InFactory scope(inFactory_);
        std::shared_ptr<IStub> stub = factory(o, id, std::move(handler));
        Check(stub != nullptr, "a stub factory gave no stub");
        Check(stub->GetObjectId() == id, "a new stub does not carry the id it was made for");
        return stub;
      };
    }
    return registry_.GetOrCreateStub(object, std::move(interfaceName), checked, shared_from_this());
  }
  std::shared_ptr<IProxy> GetOrCreateProxy(int objectId, ProxyFactory factory) override {
    CheckNotInFactory();
    ProxyFactory checked;
    if (factory) {
      checked = [this, &factory](int id, std::shared_ptr<ConnectionHandler> handler) {
        InFactory scope(inFactory_);
        std::shared_ptr<IProxy> proxy = factory(id, std::move(handler));
        Check(proxy != nullptr, "a proxy factory gave no proxy");
        Check(proxy->GetObjectId() == id, "a new proxy does not carry its object id");
        return proxy;
      };
    }
    return registry_.GetOrCreateProxy(objectId, checked, shared_from_this());
  }
  void RemoveProxy(int objectId) override {
    CheckNotInFactory();
    registry_.RemoveProxy(objectId);
  }
  // A count the peer was not handed is the peer's fault and refused by the registry; a stub
  // releasing itself on a connection that does not hold it is the library's.
  void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                  std::string interfaceName) override {
    CheckNotInFactory();
    Check(stub != nullptr, "release of an empty stub");
    const zelk::proglibs::narvo::ObjectRegistry::StubView entry =
        registry_.FindStub(stub->GetObjectId());
    Check(entry.stub != stub || entry.interfaceName == interfaceName,
          "release names another interface");
    Check(registry_.DecreaseStubReferenceCount(stub, count) !=
              zelk::proglibs::narvo::ObjectRegistry::Release::kUnknownStub,
          "release of a stub not registered");
  }

 private:
  // Factories run under the registry's lock, where they may call only GetModuleId and IsServer.
  struct InFactory {
    explicit InFactory(bool& flag) : flag_(flag) { flag_ = true; }
    ~InFactory() { flag_ = false; }
    bool& flag_;
  };
  void CheckNotInFactory() const {
    Check(!inFactory_, "a factory called the connection under the registry's lock");
  }

  const bool isServer_;
  zelk::proglibs::narvo::ObjectRegistry registry_;
  bool inFactory_ = false;
};

// Implementations that take every call. They touch every argument, so that a value decoded
// wrongly is read (and seen by the sanitizers), and hold no reference beyond the call.
class AnyObserver : public IDiagnosticsObserver {
 public:
  std::size_t seen = 0;
  void testStartResult(const std::string& g, const std::string& n, StartTestResult r) override {
    seen += g.size() + n.size() + static_cast<std::size_t>(r & 1);
  }
  void testStarted(const std::string& g, const std::string& n) override {
    seen += g.size() + n.size();
  }
  void testMessage(const std::string& g, const std::string& n, const std::string& m) override {
    seen += g.size() + n.size() + m.size();
  }
  void testValueChanged(const std::string& g, const std::string& n, const std::string& v,
                        const TestValue& value) override {
    seen += g.size() + n.size() + v.size() + value.toString().size();
  }
  void testStopped(const std::string& g, const std::string& n) override {
    seen += g.size() + n.size();
  }
  void testValueRequested(const std::string& g, const std::string& n, const std::string& v,
                          const TestValue& value) override {
    seen += g.size() + n.size() + v.size() + value.toString().size();
  }
  void testEnded(const std::string& g, const std::string& n, TestEndedReason r) override {
    seen += g.size() + n.size() + static_cast<std::size_t>(r & 1);
  }
};

class AnyDiagnostics : public IDiagnostics {
 public:
  std::size_t seen = 0;
  void unregisterClient(std::shared_ptr<IDiagnosticsObserver> observer) override {
    seen += observer ? 1 : 0;
  }
  void startTest(const std::string& g, const std::string& n, bool flag,
                 const TestValue& parameter) override {
    seen += g.size() + n.size() + (flag ? 1 : 0) + parameter.toString().size();
  }
  void stopTest(const std::string& g, const std::string& n) override {
    seen += g.size() + n.size();
  }
  void sendTestInput(const std::string& g, const std::string& n, const std::string& i) override {
    seen += g.size() + n.size() + i.size();
  }
  void setTestValue(const std::string& g, const std::string& n, const std::string& v,
                    const TestValue& value) override {
    seen += g.size() + n.size() + v.size() + value.toString().size();
  }
  void setTestMedia(const std::string& g, const std::string& n, const MediaId& media) override {
    seen += g.size() + n.size() + media.toString().size();
  }
};

// Hands every registered client a fresh IDiagnostics.
class AnyManagement : public IDiagnosticsManagement {
 public:
  std::shared_ptr<IDiagnostics> registerClient(
      std::shared_ptr<IDiagnosticsObserver> observer) override {
    (void)observer;
    return std::make_shared<AnyDiagnostics>();
  }
};

}  // namespace fuzzsupport

#endif
