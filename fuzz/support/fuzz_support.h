// What the fuzz targets share: a fake connection that serves one thread, implementations of the
// three interfaces that accept everything, a trace sink that counts reports, and a check that
// stops the run with a message when an invariant breaks.
#ifndef VORLU_FUZZ_SUPPORT_H
#define VORLU_FUZZ_SUPPORT_H

#include <kep/sink.h>
#include <narvo/narvo.h>
#include <vorlu/vorlu.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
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

// A connection with no peer, for one thread. Registries as the runtime contract describes them:
// stubs by id and by (address, interface name), counted; proxies held weakly by id. Send answers
// every message with an empty reply, or reports the connection lost when `lost` is set. Counts
// what a stub does with it, so a target can check that a request was given back and a reply
// allocated once.
class FakeConnection : public ConnectionHandler,
                       public std::enable_shared_from_this<FakeConnection> {
 public:
  explicit FakeConnection(bool isServer) : isServer_(isServer) {}

  int allocations = 0;
  int frees = 0;
  int sends = 0;
  bool lost = false;

  // Makes `stub` reachable as `objectId` under `interfaceName`.
  void Register(int objectId, std::shared_ptr<IStub> stub, const std::string& interfaceName) {
    keys_[{stub->GetObjectPointer(), interfaceName}] = objectId;
    stubs_[objectId] = Entry{std::move(stub), interfaceName};
    if (objectId >= nextId_) nextId_ = objectId + 1;
  }

  // Drops every stub and proxy entry, which breaks the stub-to-connection cycles.
  void Clear() {
    std::map<int, Entry> stubs;
    stubs.swap(stubs_);
    keys_.clear();
    proxies_.clear();
    stubs.clear();
  }
  std::size_t StubCount() const { return stubs_.size(); }

  std::shared_ptr<ByteStream> Allocate(int size) override {
    ++allocations;
    return std::make_shared<ByteStream>(size);
  }
  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> stream, bool) override {
    Check(stream != nullptr, "Send of an empty stream");
    ++sends;
    if (lost) return nullptr;
    return std::make_shared<ByteStream>(std::vector<unsigned char>());
  }
  void Free(std::shared_ptr<ByteStream>) override { ++frees; }
  unsigned char GetModuleId(std::string moduleName) override { return moduleName == "vorlu" ? 1 : 0; }
  bool IsServer() const override { return isServer_; }
  std::shared_ptr<IStub> GetStub(int objectId) override {
    auto it = stubs_.find(objectId);
    return it == stubs_.end() ? nullptr : it->second.stub;
  }
  std::shared_ptr<IStub> GetOrCreateStub(void* object, std::string interfaceName,
                                         StubFactory factory) override {
    auto key = std::make_pair(object, interfaceName);
    auto found = keys_.find(key);
    if (found != keys_.end()) {
      std::shared_ptr<IStub> stub = stubs_[found->second].stub;
      stub->IncreaseReferenceCount();
      return stub;
    }
    int id = nextId_++;
    std::shared_ptr<IStub> stub = factory(object, id, shared_from_this());
    Check(stub != nullptr, "a stub factory gave no stub");
    Check(stub->GetObjectId() == id, "a new stub does not carry the id it was made for");
    keys_[key] = id;
    stubs_[id] = Entry{stub, interfaceName};
    return stub;
  }
  std::shared_ptr<IProxy> GetOrCreateProxy(int objectId, ProxyFactory factory) override {
    std::shared_ptr<IProxy> proxy = proxies_[objectId].lock();
    if (proxy) {
      proxy->IncreaseReferenceCount();
      return proxy;
    }
    proxy = factory(objectId, shared_from_this());
    Check(proxy != nullptr, "a proxy factory gave no proxy");
    Check(proxy->GetObjectId() == objectId, "a new proxy does not carry its object id");
    proxies_[objectId] = proxy;
    return proxy;
  }
  void RemoveProxy(int objectId) override {
    auto it = proxies_.find(objectId);
    if (it != proxies_.end() && it->second.expired()) proxies_.erase(it);
  }
  void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                  std::string interfaceName) override {
    Check(stub != nullptr, "release of an empty stub");
    const int id = stub->GetObjectId();
    auto it = stubs_.find(id);
    Check(it != stubs_.end() && it->second.stub == stub, "release of a stub not registered");
    Check(it->second.interfaceName == interfaceName, "release names another interface");
    const int left = stub->DecreaseReferenceCount(count);
    if (left <= 0 && id != 0) {
      std::shared_ptr<IStub> keep = std::move(it->second.stub);  // destroyed after the erase
      keys_.erase({keep->GetObjectPointer(), interfaceName});
      stubs_.erase(it);
    }
  }

 private:
  struct Entry {
    std::shared_ptr<IStub> stub;
    std::string interfaceName;
  };
  const bool isServer_;
  std::map<int, Entry> stubs_;
  std::map<std::pair<void*, std::string>, int> keys_;
  std::map<int, std::weak_ptr<IProxy>> proxies_;
  int nextId_ = 1;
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
