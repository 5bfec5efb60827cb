// The object registry of one connection: the stubs this end publishes (by object id and by
// object and interface name) with the references handed to the peer, and the proxies of the
// peer's objects, held weakly. The runtime's connections, the tests' fake connections and the
// fuzzers all keep their objects here.
//
// Thread rules: every member may be called from any thread; one mutex serialises the tables and
// the counting of each stub. Stub and proxy factories and the stubs' and proxies' counting calls
// run under that mutex (they may call GetModuleId and IsServer, which take no lock); no stub or
// proxy is destroyed under it.
// Locks (lockorder.h): mutex_ is taken alone.
#ifndef NARVO_SRC_REGISTRY_H
#define NARVO_SRC_REGISTRY_H

#include "spin.h"

#include <narvo/connectionhandler.h>

#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace zelk {
namespace proglibs {
namespace narvo {

class ObjectRegistry {
 private:
  using StubKey = std::pair<void*, std::string>;
  struct StubEntry {
    std::shared_ptr<IStub> stub;
    StubKey key;
    // References handed to the peer and not yet released: a release may give back no more.
    int outstanding = 1;
  };

 public:
  // What Close took out: destroying it releases the stubs, wherever its holder drops it. The
  // tables are moved, not copied, so that a close needs no memory.
  struct Contents {
    std::map<int, StubEntry> stubs;
    std::map<StubKey, int> stubIds;
    std::unordered_map<int, std::weak_ptr<IProxy>> proxies;
  };
  // Why a release was refused.
  enum class Release { kDone, kUnknownStub, kTooMany };

  // Registers the stub that object id 0 reaches; it stays until Close.
  void SetRoot(std::shared_ptr<IStub> stub, const std::string& interfaceName);

  // The operations of ConnectionHandler, `handler` being the connection the factories get.
  std::shared_ptr<IStub> GetStub(int objectId);
  // Throws StreamError when the object's references or the connection's object ids are used up.
  std::shared_ptr<IStub> GetOrCreateStub(void* object, std::string interfaceName,
                                         const StubFactory& factory,
                                         const std::shared_ptr<ConnectionHandler>& handler);
  std::shared_ptr<IProxy> GetOrCreateProxy(int objectId, const ProxyFactory& factory,
                                           const std::shared_ptr<ConnectionHandler>& handler);
  void RemoveProxy(int objectId);
  // Lowers the stub's count by `count`; a stub at 0 leaves at once (the root stays). The peer may
  // give back only what it was handed: anything else is refused and changes nothing.
  Release DecreaseStubReferenceCount(const std::shared_ptr<IStub>& stub, int count);

  // Empties both tables; later registrations are refused (the factories still run).
  Contents Close();
  bool Closed();

  std::size_t StubCount();
  std::size_t ProxyEntryCount();
  // The next object id a new stub gets (ids are never reused on a connection).
  int NextObjectId();

  // For the tests' and fuzzers' fake connections: looks that count nothing, and a start for ids.
  struct StubView {
    std::shared_ptr<IStub> stub;  // empty when the id names no stub
    void* object = nullptr;
    std::string interfaceName;
  };
  StubView FindStub(int objectId);
  // True while `objectId` has a proxy entry, live or expired.
  bool HasProxyEntry(int objectId);
  // Moves the next object id up to `next`; never down, so no id is given out twice.
  void RaiseNextObjectId(int next);

 private:
  SpinningMutex mutex_;
  bool closed_ = false;
  std::map<int, StubEntry> stubs_;
  std::map<StubKey, int> stubIds_;
  std::unordered_map<int, std::weak_ptr<IProxy>> proxies_;
  int nextObjectId_ = 1;
};

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk

#endif
