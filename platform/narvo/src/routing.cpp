#include "routing.h"

#include "forkguard.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <memory>

namespace zelk {
namespace proglibs {
namespace narvo {

ThreadSlot::ThreadSlot() : wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ThreadSlot::~ThreadSlot() {
  if (wakeFd >= 0) ::close(wakeFd);
  if (waitEpoll_ >= 0 && epollGeneration_ == ForkGeneration()) CloseParentOnly(waitEpoll_);
}

bool ThreadSlot::Watch(int socket, std::uint64_t key) {
  if (wakeFd < 0) return false;
  const unsigned generation = ForkGeneration();
  const bool own = waitEpoll_ >= 0 && epollGeneration_ == generation;
  if (own && watchedKey_ == key && watchedFd_ == socket) return true;
  if (own && watchedFd_ >= 0) {
    // The socket watched before may be closed by now, its number another's: the set goes with
    // it, rather than being told to drop a descriptor this thread does not own.
    CloseParentOnly(waitEpoll_);
    waitEpoll_ = -1;
  }
  if (waitEpoll_ < 0 || epollGeneration_ != generation) {
    // The parent's set, left to a forked child, stays the parent's (forkguard.h): the child
    // makes its own.
    watchedFd_ = -1;
    watchedKey_ = 0;
    waitEpoll_ = MakeParentOnly([] { return ::epoll_create1(EPOLL_CLOEXEC); });
    if (waitEpoll_ < 0) return false;
    epollGeneration_ = generation;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = kMail;
    if (::epoll_ctl(waitEpoll_, EPOLL_CTL_ADD, wakeFd, &event) != 0) {
      CloseParentOnly(waitEpoll_);
      waitEpoll_ = -1;
      return false;
    }
  }
  watchedFd_ = -1;
  watchedKey_ = 0;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.u32 = kInput;
  if (::epoll_ctl(waitEpoll_, EPOLL_CTL_ADD, socket, &event) != 0 &&
      (errno != EEXIST || ::epoll_ctl(waitEpoll_, EPOLL_CTL_MOD, socket, &event) != 0)) {
    return false;
  }
  watchedFd_ = socket;
  watchedKey_ = key;
  return true;
}

unsigned ThreadSlot::WaitWatched(int timeoutMs) {
  epoll_event events[2];
  const int n = ::epoll_wait(waitEpoll_, events, 2, timeoutMs);
  if (n < 0 && errno != EINTR) {
    // The set is of no more use: the next Watch makes another, or the thread sleeps without.
    CloseParentOnly(waitEpoll_);
    waitEpoll_ = -1;
    watchedFd_ = -1;
    watchedKey_ = 0;
  }
  unsigned came = 0;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u32 == kMail) {
      came |= kMail;
    } else {
      if ((events[i].events & EPOLLIN) != 0) came |= kInput;
      if ((events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) came |= kEnd;
      if ((events[i].events & EPOLLOUT) != 0) came |= kTaken;
    }
  }
  return came;
}

void ThreadSlot::Notify() {
  std::uint64_t one = 1;
  ssize_t r = ::write(wakeFd, &one, sizeof one);
  (void)r;
}

void ThreadSlot::Drain() {
  std::uint64_t count;
  ssize_t r = ::read(wakeFd, &count, sizeof count);
  (void)r;
}

void ThreadSlot::Deliver(std::function<void()> call) {
  std::lock_guard<SpinningMutex> lock(mutex);
  mailbox.push_back(std::move(call));
  hasMail_.store(true, std::memory_order_seq_cst);
  Wake();
}

std::function<void()> ThreadSlot::TakeCall() {
  if (!HasMail()) return {};
  std::lock_guard<SpinningMutex> lock(mutex);
  if (mailbox.empty()) return {};
  std::function<void()> call = std::move(mailbox.front());
  mailbox.pop_front();
  hasMail_.store(!mailbox.empty(), std::memory_order_release);
  return call;
}

namespace {
// The calling thread's slot, reached through a plain thread-local pointer (see runningOn in
// connection_io.cpp) and let go at the thread's end through a key, whose first slots need no
// memory to be set.
pthread_key_t slotKey;
bool slotKeyMade = false;

void MakeSlotKey() {
  slotKeyMade = ::pthread_key_create(&slotKey, [](void* held) {
    delete static_cast<std::shared_ptr<ThreadSlot>*>(held);
  }) == 0;
}

}  // namespace

const std::shared_ptr<ThreadSlot>& CurrentSlot() {
  thread_local std::shared_ptr<ThreadSlot>* slot = nullptr;
  if (slot == nullptr) {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    ::pthread_once(&once, MakeSlotKey);
    slot = new std::shared_ptr<ThreadSlot>();
    // Should the key not take it (where memory has run out), it stays the thread's anyway, and
    // goes only with the process.
    if (slotKeyMade) ::pthread_setspecific(slotKey, slot);
  }
  // Made again while it has no wake-up descriptor (none could be had then, and nobody holds such
  // a slot): once descriptors are back, the thread can wait for replies again.
  if (!*slot || !(*slot)->Usable()) *slot = std::make_shared<ThreadSlot>();
  return *slot;
}

namespace {
thread_local std::uint64_t currentChain = 0;
std::atomic<std::uint64_t> chainCounter{0};
// This process's id, cached: a system call per call out costs as much as the rest of the path.
std::atomic<std::uint64_t> cachedPid{0};
std::atomic<unsigned> cachedFor{~0u};

std::uint64_t ProcessId() {
  const unsigned generation = ForkGeneration();
  if (cachedFor.load(std::memory_order_relaxed) != generation) {
    cachedPid.store(static_cast<std::uint64_t>(::getpid()), std::memory_order_relaxed);
    cachedFor.store(generation, std::memory_order_relaxed);
  }
  return cachedPid.load(std::memory_order_relaxed);
}

// The key of this process's chain ids, from the kernel's random source. That never waits here:
// early after boot, before the kernel's pool is ready (which can take minutes on a small board),
// the key comes from /dev/urandom, and where neither can be had, from what differs between
// processes and runs.
struct ChainKey {
  std::uint64_t k0 = 0, k1 = 0;
  ChainKey() {
    std::uint64_t key[2] = {0, 0};
    const auto fill = [&key](auto read) {
      std::size_t got = 0;
      while (got < sizeof key) {
        const ssize_t n = read(reinterpret_cast<char*>(key) + got, sizeof key - got);
        if (n > 0) {
          got += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
          return false;
        }
      }
      return true;
    };
    bool drawn = fill([](char* at, std::size_t size) { return ::getrandom(at, size, GRND_NONBLOCK); });
    if (!drawn) {
      const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        drawn = fill([fd](char* at, std::size_t size) { return ::read(fd, at, size); });
        ::close(fd);
      }
    }
    if (!drawn) {
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      key[0] ^= static_cast<std::uint64_t>(now.tv_sec) * 1000000007ull ^
                static_cast<std::uint64_t>(now.tv_nsec) ^ ProcessId() << 32;
      key[1] ^= reinterpret_cast<std::uintptr_t>(&key) ^
                static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    k0 = key[0];
    k1 = key[1];
  }
};

std::uint64_t Rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-2-4 of two words under `key`: a keyed hash whose outputs say nothing of each other to
// one who lacks the key.
std::uint64_t KeyedHash(const ChainKey& key, std::uint64_t m0, std::uint64_t m1) {
  std::uint64_t v0 = key.k0 ^ 0x736f6d6570736575ull, v1 = key.k1 ^ 0x646f72616e646f6dull;
  std::uint64_t v2 = key.k0 ^ 0x6c7967656e657261ull, v3 = key.k1 ^ 0x7465646279746573ull;
  const auto round = [&] {
    v0 += v1; v1 = Rotl(v1, 13); v1 ^= v0; v0 = Rotl(v0, 32);
    v2 += v3; v3 = Rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = Rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = Rotl(v1, 17); v1 ^= v2; v2 = Rotl(v2, 32);
  };
  const std::uint64_t last = std::uint64_t{16} << 56;  // the message's length, 16 bytes
  for (const std::uint64_t m : {m0, m1, last}) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}
}  // namespace

std::uint64_t CurrentChain() { return currentChain; }
void SetCurrentChain(std::uint64_t chain) { currentChain = chain; }

std::uint64_t NewChain() {
  // A call on a chain runs on the thread waiting on it, inside that thread's call to any peer: a
  // peer that saw one chain of this process must not be able to name the next. The process id
  // keeps a forked child, which has the same key and counter, to chains of its own.
  static const ChainKey key;
  for (;;) {
    const std::uint64_t chain = KeyedHash(key, ProcessId(), chainCounter.fetch_add(1) + 1);
    if (chain != 0) return chain;  // 0 is no chain
  }
}

ChainTable& ChainTable::Instance() {
  static ChainTable* table = new ChainTable();
  return *table;
}

ChainTable::Bucket& ChainTable::For(std::uint64_t chain) {
  // Ids from the wire are taken as given: a peer's need not be spread well.
  const std::uint64_t mixed = (chain ^ (chain >> 40)) * 0x9E3779B97F4A7C15ull;
  return buckets_[mixed >> (64 - kBucketBits)];
}

ChainEntry* ChainTable::LatestLocked(Bucket& bucket, std::uint64_t chain, const void* onlyOn) {
  for (ChainEntry* at = bucket.head.load(std::memory_order_relaxed); at != nullptr; at = at->next) {
    if (at->chain == chain && (onlyOn == nullptr || at->waitingOn == onlyOn)) return at;
  }
  return nullptr;
}

void ChainTable::Enter(ChainEntry& entry) {
  Bucket& bucket = For(entry.chain);
  std::lock_guard<SpinningMutex> lock(bucket.mutex);
  entry.next = bucket.head.load(std::memory_order_relaxed);
  bucket.head.store(&entry, std::memory_order_release);
}

bool ChainTable::Leave(ChainEntry& entry) {
  Bucket& bucket = For(entry.chain);
  std::lock_guard<SpinningMutex> lock(bucket.mutex);
  if (bucket.head.load(std::memory_order_relaxed) == &entry) {
    bucket.head.store(entry.next, std::memory_order_relaxed);
  } else {
    for (ChainEntry* at = bucket.head.load(std::memory_order_relaxed); at != nullptr;
         at = at->next) {
      if (at->next == &entry) {
        at->next = entry.next;
        break;
      }
    }
  }
  entry.next = nullptr;
  for (ChainEntry* at = bucket.head.load(std::memory_order_relaxed); at != nullptr;
       at = at->next) {
    if (at->chain == entry.chain && at->slot == entry.slot) return false;
  }
  return true;
}

ThreadSlot* ChainTable::Owner(std::uint64_t chain, const void* onlyOn) {
  Bucket& bucket = For(chain);
  if (bucket.head.load(std::memory_order_acquire) == nullptr) return nullptr;
  std::lock_guard<SpinningMutex> lock(bucket.mutex);
  ChainEntry* entry = LatestLocked(bucket, chain, onlyOn);
  return entry == nullptr ? nullptr : entry->slot;
}

bool ChainTable::Deliver(std::uint64_t chain, std::function<void()>& call, const void* onlyOn) {
  Bucket& bucket = For(chain);
  if (bucket.head.load(std::memory_order_acquire) == nullptr) return false;
  std::lock_guard<SpinningMutex> lock(bucket.mutex);
  ChainEntry* entry = LatestLocked(bucket, chain, onlyOn);
  if (entry == nullptr) return false;
  entry->slot->Deliver(std::move(call));
  return true;
}

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk
