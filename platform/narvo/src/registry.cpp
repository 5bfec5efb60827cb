/*
 * Keeps one connection's tables of published stubs and peer proxies, and the counting that decides
 * when a stub leaves. A stub sits in stubs_ under its id while stubIds_ leads from object and
 * interface name back to that id, so registering and dropping touch both maps under one lock.
 * Proxies are found through weak pointers, so an entry can outlast its proxy until RemoveProxy or
 * a new proxy clears it. Close moves the tables out and sets closed_, after which factories still
 * produce objects but nothing is entered.
 */
#include "registry.h"

#include <narvo/errors.h>

namespace zelk {
namespace proglibs {
namespace narvo {

void ObjectRegistry::SetRoot(std::shared_ptr<IStub> stub, const std::string& interfaceName) {
  if (!stub) return;
  std::shared_ptr<IStub> replaced;  // destroyed after the lock is released
  std::lock_guard<SpinningMutex> lock(mutex_);
  if (closed_) return;
  StubKey key(stub->GetObjectPointer(), interfaceName);
  auto it = stubs_.find(0);
  if (it != stubs_.end()) {
    replaced = std::move(it->second.stub);
    // The old key goes before the new one is written: when the same object and name are registered
    // again the two keys are equal, and erasing later would remove the new mapping.
    stubIds_.erase(it->second.key);
  }
  stubIds_[key] = 0;
  stubs_[0] = StubEntry{std::move(stub), key};
}

std::shared_ptr<IStub> ObjectRegistry::GetStub(int objectId) {
  std::lock_guard<SpinningMutex> lock(mutex_);
  auto it = stubs_.find(objectId);
  return it == stubs_.end() ? nullptr : it->second.stub;
}

std::shared_ptr<IStub> ObjectRegistry::GetOrCreateStub(
    void* object, std::string interfaceName, const StubFactory& factory,
    const std::shared_ptr<ConnectionHandler>& handler) {
  std::shared_ptr<IStub> stub;  // outlives the lock: no stub is destroyed under it
  std::lock_guard<SpinningMutex> lock(mutex_);
  StubKey key(object, std::move(interfaceName));
  auto found = stubIds_.find(key);
  if (found != stubIds_.end()) {
    StubEntry& entry = stubs_[found->second];
    // Checked before either count is raised, so a throw leaves the entry's count and the stub's
    // own unchanged.
    if (entry.outstanding == INT_MAX) {
      throw StreamError("references to one object on this connection are used up");
    }
    ++entry.outstanding;
    stub = entry.stub;
    stub->IncreaseReferenceCount();
    return stub;
  }
  if (!factory) return nullptr;
  if (nextObjectId_ == INT_MAX) throw StreamError("object ids of this connection are used up");
  // The id is spent even when the factory gives nothing: if 5 yields null, the next stub gets 6.
  const int id = nextObjectId_++;
  stub = factory(object, id, handler);
  if (stub && !closed_) {
    stubIds_[key] = id;
    stubs_[id] = StubEntry{stub, std::move(key)};
  }
  return stub;
}

std::shared_ptr<IProxy> ObjectRegistry::GetOrCreateProxy(
    int objectId, const ProxyFactory& factory, const std::shared_ptr<ConnectionHandler>& handler) {
  std::shared_ptr<IProxy> proxy;  // outlives the lock: a proxy's destructor calls RemoveProxy
  std::lock_guard<SpinningMutex> lock(mutex_);
  auto it = proxies_.find(objectId);
  // Locking the weak pointer keeps a live proxy alive for the caller; an expired one gives null,
  // and its entry is overwritten below.
  if (it != proxies_.end()) proxy = it->second.lock();
  if (proxy) {
    proxy->IncreaseReferenceCount();
  } else if (factory) {
    proxy = factory(objectId, handler);
    if (proxy && !closed_) proxies_[objectId] = proxy;
  }
  return proxy;
}

void ObjectRegistry::RemoveProxy(int objectId) {
  std::lock_guard<SpinningMutex> lock(mutex_);
  auto it = proxies_.find(objectId);
  // A new proxy may have taken over this id before the old one's removal arrives; its entry has
  // not expired, so it stays.
  if (it != proxies_.end() && it->second.expired()) proxies_.erase(it);
}

ObjectRegistry::Release ObjectRegistry::DecreaseStubReferenceCount(
    const std::shared_ptr<IStub>& stub, int count) {
  StubEntry dropped;  // destroyed after the lock is released
  std::lock_guard<SpinningMutex> lock(mutex_);
  auto it = stubs_.find(stub->GetObjectId());
  if (it == stubs_.end() || it->second.stub != stub) return Release::kUnknownStub;
  // With 3 outstanding, a release of 4 is refused before anything changes, while a release of 2
  // leaves 1.
  if (count < 0 || count > it->second.outstanding) return Release::kTooMany;
  it->second.outstanding -= count;
  const int left = stub->DecreaseReferenceCount(count);
  if (left <= 0 && it->first != 0) {
    dropped = std::move(it->second);
    // The key is read from `dropped`, since the move has emptied the entry `it` points to.
    stubIds_.erase(dropped.key);
    stubs_.erase(it);
  }
  return Release::kDone;
}

ObjectRegistry::Contents ObjectRegistry::Close() {
  Contents contents;
  std::lock_guard<SpinningMutex> lock(mutex_);
  closed_ = true;
  // Swapping with empty maps destroys nothing under the lock, and a second Close returns empty
  // contents.
  contents.stubs.swap(stubs_);
  contents.stubIds.swap(stubIds_);
  contents.proxies.swap(proxies_);
  return contents;
}

bool ObjectRegistry::Closed() {
  std::lock_guard<SpinningMutex> lock(mutex_);
  return closed_;
}

std::size_t ObjectRegistry::StubCount() {
  std::lock_guard<SpinningMutex> lock(mutex_);
  return stubs_.size();
}

// Counts expired entries too, as long as they have not been removed.
std::size_t ObjectRegistry::ProxyEntryCount() {
  std::lock_guard<SpinningMutex> lock(mutex_);
  return proxies_.size();
}

int ObjectRegistry::NextObjectId() {
  std::lock_guard<SpinningMutex> lock(mutex_);
  return nextObjectId_;
}

ObjectRegistry::StubView ObjectRegistry::FindStub(int objectId) {
  std::lock_guard<SpinningMutex> lock(mutex_);
  auto it = stubs_.find(objectId);
  if (it == stubs_.end()) return StubView();
  return StubView{it->second.stub, it->second.key.first, it->second.key.second};
}

bool ObjectRegistry::HasProxyEntry(int objectId) {
  std::lock_guard<SpinningMutex> lock(mutex_);
  return proxies_.count(objectId) != 0;
}

void ObjectRegistry::RaiseNextObjectId(int next) {
  std::lock_guard<SpinningMutex> lock(mutex_);
  if (next > nextObjectId_) nextObjectId_ = next;
}

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk
