#include "delivery.h"

#include <cstdint>
#include <exception>
#include <system_error>
#include <map>
#include <thread>
#include <utility>
#include <vector>

namespace diagd {

using Clock = std::chrono::steady_clock;

// What waits in all lanes together, and the lanes to close when it is too much.
struct Holdings {
  explicit Holdings(std::size_t most) : limit(most) {}

  // `parcel` enters a lane's queue, or leaves it; called under that lane's lock.
  void Entered(const Parcel& parcel) {
    if (parcel.waitingIn_.fetch_add(1) == 0) waiting += parcel.bytes_;
  }
  void Left(const Parcel& parcel) {
    if (parcel.waitingIn_.fetch_sub(1) == 1) waiting -= parcel.bytes_;
  }
  bool Over() const { return waiting.load() > limit; }

  // Closes the lane with the most waiting until less than the limit waits in all.
  void CutWhileOver() {
    std::lock_guard<std::mutex> one(cutting);
    while (Over()) {
      std::shared_ptr<Lane> largest;
      std::size_t most = 0;
      for (std::shared_ptr<Lane>& lane : lanes()) {
        const std::size_t bytes = lane->bytes_.load(std::memory_order_relaxed);
        if (bytes > most) {
          most = bytes;
          largest = std::move(lane);
        }
      }
      if (!largest) return;
      largest->Close("dropped: " + std::to_string(most) +
                     " bytes of events wait for it undelivered, the most of the " +
                     std::to_string(waiting.load()) + " that wait for all clients");
    }
  }

  const std::size_t limit;
  std::atomic<std::size_t> waiting{0};
  std::mutex cutting;  // one cut at a time; taken before the others
  // The lanes with a thread now (Delivery's books keep them).
  std::function<std::vector<std::shared_ptr<Lane>>()> lanes;
};

Lane::~Lane() {
  std::lock_guard<std::mutex> lock(mutex_);
  ClearLocked();
}

void Lane::ClearLocked() {
  if (holdings_) {
    for (const auto& parcel : queue_) holdings_->Left(*parcel);
  }
  queue_.clear();
  bytes_.store(0, std::memory_order_relaxed);
}

void Lane::Post(std::shared_ptr<const Parcel> parcel) {
  if (!parcel) return;
  const std::size_t bytes = parcel->bytes_;
  std::string overflow;
  bool over = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    const std::size_t waiting = bytes_.load(std::memory_order_relaxed);
    if (queue_.size() >= limit_) {
      overflow = std::to_string(limit_) + " events wait for it undelivered";
    } else if (!queue_.empty() && waiting + bytes > byteLimit_) {
      overflow = std::to_string(waiting + bytes) + " bytes of events wait for it undelivered";
    }
    if (overflow.empty()) {
      queue_.push_back(std::move(parcel));
      if (holdings_) {
        holdings_->Entered(*queue_.back());
        over = holdings_->Over();
      }
      bytes_.store(waiting + bytes, std::memory_order_relaxed);
    } else {
      closed_ = true;
      ClearLocked();
    }
  }
  changed_.notify_all();
  if (!overflow.empty() && log_) log_("dropped: " + overflow);
  if (over) holdings_->CutWhileOver();
}

void Lane::Close(const std::string& why) {
  bool was = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    was = closed_;
    closed_ = true;
    ClearLocked();
  }
  changed_.notify_all();
  if (!was && log_ && !why.empty()) log_(why);
}

bool Lane::Drain(Clock::time_point until) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, until, [this] { return closed_ || (queue_.empty() && !busy_); });
}

void Lane::Serve(std::shared_ptr<Vorlu::IDiagnosticsObserver> observer) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    if (closed_) break;
    std::shared_ptr<const Parcel> parcel = std::move(queue_.front());
    queue_.pop_front();
    bytes_.store(bytes_.load(std::memory_order_relaxed) - parcel->bytes_, std::memory_order_relaxed);
    if (holdings_) holdings_->Left(*parcel);
    busy_ = true;
    lock.unlock();
    try {
      (*parcel)(*observer);
    } catch (const std::exception& problem) {
      if (log_) log_(std::string("observer call failed: ") + problem.what());
    }
    parcel.reset();
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
  lock.unlock();
  observer.reset();  // the release message waits for the client: on this thread only
}

// What the lane threads report to; shared with them, so that a thread left running after
// ~Delivery still has it.
struct Delivery::Books {
  std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  std::uint64_t nextId = 1;
  struct Entry {
    int connection;
    std::thread thread;
    std::weak_ptr<Lane> lane;
    bool lettingGo;  // a thread letting go of references, not a lane's
  };
  std::map<std::uint64_t, Entry> threads;
  std::vector<std::uint64_t> finished;  // ended, to be joined by the reaper
  std::map<int, int> perConnection;     // lane threads
  int lettingGo = 0;                    // threads letting go of references
  // References to let go, per connection, each object once; a connection is here only while its
  // thread letting go of them runs.
  std::map<int, std::map<const void*, std::shared_ptr<Vorlu::IDiagnosticsObserver>>> unkept;
  bool stopping = false;
  std::thread reaper;

  int LaneThreads() const { return static_cast<int>(threads.size()) - lettingGo; }

  // The thread of `connection` letting go of its references: ends when none is left.
  void LetGoAll(int connection, std::uint64_t id) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      auto& waiting = unkept[connection];
      if (waiting.empty()) break;
      std::shared_ptr<Vorlu::IDiagnosticsObserver> observer = std::move(waiting.begin()->second);
      waiting.erase(waiting.begin());
      lock.unlock();
      observer.reset();  // the release message waits for the client
      lock.lock();
    }
    unkept.erase(connection);
    finished.push_back(id);
    changed.notify_all();
  }

  void Reap() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return stopping || !finished.empty(); });
      if (finished.empty()) return;  // stopping, and nothing left to join
      std::vector<std::thread> done;
      for (std::uint64_t id : finished) {
        auto found = threads.find(id);
        if (found == threads.end()) continue;
        if (found->second.lettingGo) {
          --lettingGo;
        } else if (--perConnection[found->second.connection] == 0) {
          perConnection.erase(found->second.connection);
        }
        done.push_back(std::move(found->second.thread));
        threads.erase(found);
      }
      finished.clear();
      lock.unlock();
      for (std::thread& thread : done) thread.join();  // each has returned, or nearly
      lock.lock();
      changed.notify_all();
    }
  }
};

Delivery::Delivery(Limits limits)
    : limits_(limits),
      books_(std::make_shared<Books>()),
      holdings_(std::make_shared<Holdings>(limits.totalBytes)) {
  books_->reaper = std::thread([books = books_.get()] { books->Reap(); });
  holdings_->lanes = [weak = std::weak_ptr<Books>(books_)] {
    std::vector<std::shared_ptr<Lane>> lanes;
    if (const std::shared_ptr<Books> books = weak.lock()) {
      std::lock_guard<std::mutex> lock(books->mutex);
      for (const auto& entry : books->threads) {
        if (auto lane = entry.second.lane.lock()) lanes.push_back(std::move(lane));
      }
    }
    return lanes;
  };
}

Delivery::~Delivery() {
  std::vector<std::shared_ptr<Lane>> lanes;
  {
    std::lock_guard<std::mutex> lock(books_->mutex);
    for (auto& entry : books_->threads) {
      if (auto lane = entry.second.lane.lock()) lanes.push_back(std::move(lane));
    }
  }
  for (const auto& lane : lanes) lane->Close("");
  lanes.clear();
  std::unique_lock<std::mutex> lock(books_->mutex);
  books_->changed.wait_for(lock, limits_.linger, [this] { return books_->threads.empty(); });
  for (auto& entry : books_->threads) entry.second.thread.detach();
  books_->threads.clear();
  books_->finished.clear();
  books_->stopping = true;
  books_->changed.notify_all();
  lock.unlock();
  books_->reaper.join();
}

std::shared_ptr<Lane> Delivery::Open(int connection,
                                     std::shared_ptr<Vorlu::IDiagnosticsObserver> observer,
                                     LogLine log, std::string* why) {
  auto lane = std::make_shared<Lane>(limits_.queue, limits_.queueBytes, std::move(log), holdings_);
  if (!observer) {
    lane->closed_ = true;
    return lane;
  }
  {
    std::lock_guard<std::mutex> lock(books_->mutex);
    auto counted = books_->perConnection.find(connection);
    if (books_->LaneThreads() >= limits_.total) {
      *why = "the server has " + std::to_string(limits_.total) + " clients";
    } else if (counted != books_->perConnection.end() &&
               counted->second >= limits_.perConnection) {
      *why = "its connection has " + std::to_string(limits_.perConnection) + " clients";
    } else {
      const std::uint64_t id = books_->nextId++;
      try {
        // The books' lock is held until the entry is in, so the thread's report finds it. The
        // thread gets a copy: one that cannot start then lets go of nothing under the lock.
        std::thread thread([lane, observer, books = books_, id]() mutable {
          lane->Serve(std::move(observer));
          lane.reset();
          std::lock_guard<std::mutex> held(books->mutex);
          books->finished.push_back(id);
          books->changed.notify_all();
        });
        ++books_->perConnection[connection];
        books_->threads.emplace(id, Books::Entry{connection, std::move(thread), lane, false});
        observer.reset();  // not the last: the lane's thread holds it until the lane closes
        return lane;
      } catch (const std::system_error&) {
        *why = "no thread could be started for it";
      }
    }
  }
  LetGo(connection, std::move(observer));
  return nullptr;
}

void Delivery::LetGo(int connection, std::shared_ptr<Vorlu::IDiagnosticsObserver> observer) {
  if (!observer) return;
  {
    std::lock_guard<std::mutex> lock(books_->mutex);
    auto waiting = books_->unkept.find(connection);
    if (waiting != books_->unkept.end()) {
      auto same = waiting->second.find(observer.get());
      if (same != waiting->second.end()) {
        observer.reset();  // not the last: the waiting copy keeps the object
        return;
      }
      if (waiting->second.size() < limits_.unkept) {
        waiting->second.emplace(observer.get(), std::move(observer));
        return;
      }
    } else if (books_->lettingGo < limits_.total) {
      const std::uint64_t id = books_->nextId++;
      try {
        std::thread thread([books = books_, connection, id] { books->LetGoAll(connection, id); });
        books_->threads.emplace(id, Books::Entry{connection, std::move(thread), {}, true});
        ++books_->lettingGo;
        books_->unkept[connection].emplace(observer.get(), std::move(observer));
        return;
      } catch (const std::system_error&) {
      }
    }
  }
  observer.reset();  // at a bound: here, waiting for the client
}

int Delivery::Threads() {
  std::lock_guard<std::mutex> lock(books_->mutex);
  return books_->LaneThreads();
}

int Delivery::LettingGo() {
  std::lock_guard<std::mutex> lock(books_->mutex);
  return books_->lettingGo;
}

}  // namespace diagd
