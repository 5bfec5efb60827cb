// Round-trip timing between two processes: a raw blocking socket ping-pong and the same traffic
// through the runtime (a 40-byte call with an empty reply; the same with one callback inside).
// Not a test: prints p50/p99 and calls per second.
//   narvo_timing [CALLS [plain|nested|eight]]   (with a kind: only those runtime calls, no figures)
//   narvo_timing CALLS sporadic [GAP_MS]       (raw and runtime calls in turn after a pause)
#include "testkit.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

using namespace testkit;
using Clock = std::chrono::steady_clock;

namespace {

// Times one round trip in several forms against two forked peers: one answers fixed-size messages
// on a socket pair, the other serves calls through the runtime. The raw messages have the
// runtime's sizes, a header plus 40 bytes out and a bare header back, so the ratios printed show
// what the runtime adds. The main process forks both peers, waits for the runtime peer's ready
// byte, opens a connection, and then either measures all kinds together or runs only the kind
// named. Closing its socket ends is what makes the peers exit.
constexpr std::size_t kRequestPayload = 40;
constexpr std::size_t kRequestBytes = narvo::kHeaderSize + kRequestPayload;
constexpr std::size_t kReplyBytes = narvo::kHeaderSize;
constexpr int kSink = 1;    // replies empty
constexpr int kNested = 2;  // (peer object id): calls the peer's kSink, then replies empty

// Loops because a stream socket may move fewer bytes than asked. End of file or an error ends the
// whole process with status 3, so callers never see a partial message. `pollFirst` only affects
// reads, adding one poll before each read.
void Exactly(int fd, void* data, std::size_t n, bool write, bool pollFirst = false) {
  auto* at = static_cast<unsigned char*>(data);
  std::size_t done = 0;
  while (done < n) {
    if (pollFirst && !write) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, -1);
    }
    ssize_t r = write ? ::write(fd, at + done, n - done) : ::read(fd, at + done, n - done);
    if (r <= 0) std::exit(3);
    done += static_cast<std::size_t>(r);
  }
}

// The raw peer: a request whose first payload byte is 'n' is answered with a callback first.
[[noreturn]] void RawServer(int fd) {
  unsigned char request[kRequestBytes], reply[kReplyBytes] = {};
  for (;;) {
    auto* at = request;
    std::size_t done = 0;
    while (done < kRequestBytes) {
      ssize_t r = ::read(fd, at + done, kRequestBytes - done);
      // End of file is the normal way out: the main process has closed its end.
      if (r <= 0) ::_exit(0);
      done += static_cast<std::size_t>(r);
    }
    // The callback has the size of a request and its answer that of a reply, so a nested call is
    // four messages: request, callback, callback's reply, reply.
    if (request[narvo::kHeaderSize] == 'n') {
      Exactly(fd, request, kRequestBytes, true);
      Exactly(fd, reply, kReplyBytes, false);
    }
    Exactly(fd, reply, kReplyBytes, true);
  }
}

class TimingStub : public narvo::IStub {
 public:
  int GetObjectId() override { return 0; }
  void* GetObjectPointer() override { return this; }
  // Counts are ignored, and the decrease below never reports zero; the shared pointers captured by
  // the factories keep the stubs alive instead.
  void IncreaseReferenceCount() override {}
  int DecreaseReferenceCount(int) override { return 1; }
  bool Accepts(std::int32_t) override { return true; }
  std::shared_ptr<narvo::ByteStream> Receive(std::shared_ptr<narvo::ByteStream> m,
                                             std::shared_ptr<narvo::ConnectionHandler> h) override {
    // The first int read here is the method, although Request writes the object id before it, so
    // the id has to be consumed before this runs.
    if (ReadInt(*m) == kNested) {
      int peer = ReadInt(*m);
      // Blocks the serving thread until the peer's empty reply is back, so the outer reply leaves
      // only after the callback is complete.
      Request(h, peer, kSink);
    }
    return h->Allocate(0);
  }
  static std::shared_ptr<narvo::ByteStream> Request(
      const std::shared_ptr<narvo::ConnectionHandler>& h, int object, int method, int arg = 0) {
    auto request = h->Allocate(static_cast<int>(kRequestPayload));
    unsigned char pad[kRequestPayload] = {};
    request->Write(&object, 4);
    request->Write(&method, 4);
    request->Write(&arg, 4);
    // Three ints take 12 bytes; 28 bytes of padding bring the payload to 40.
    request->Write(pad, static_cast<unsigned>(kRequestPayload - 12));
    return h->Send(request, true);
  }
};

[[noreturn]] void RuntimeServer(int readyFd) {
  TestConnector connector;
  auto stub = std::make_shared<TimingStub>();
  connector.RegisterServerImpl(
      "TIMING", false, "Timing", stub.get(),
      [stub](void*, int, std::shared_ptr<narvo::ConnectionHandler>) { return stub; }, {"vorlu"});
  char byte = 'r';
  // Sent only after registration, so that the main process does not look for the service too
  // early.
  Exactly(readyFd, &byte, 1, true);
  while (::read(readyFd, &byte, 1) > 0) {
  }
  ::_exit(0);
}

struct Figures {
  double p50, p99, rate;
};

// Times `calls` calls of each of `kinds`, interleaved in rounds so that a change in the machine's
// load hits every kind alike.
std::vector<Figures> Measure(int calls, const std::vector<std::function<void()>>& kinds) {
  constexpr int kRounds = 20;
  std::vector<std::vector<double>> us(kinds.size());
  std::vector<double> total(kinds.size(), 0);
  // Untimed warm-up, a tenth of `calls` for each kind, keeps first-call costs out of the figures.
  for (auto& kind : kinds) {
    for (int i = 0; i < calls / 10; ++i) kind();
  }
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      auto begin = Clock::now();
      // Integer division drops the remainder: 50 calls give 2 a round, 40 samples in all.
      for (int i = 0; i < calls / kRounds; ++i) {
        auto t = Clock::now();
        kinds[k]();
        us[k].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
      }
      total[k] += std::chrono::duration<double>(Clock::now() - begin).count();
    }
  }
  std::vector<Figures> out;
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    std::sort(us[k].begin(), us[k].end());
    // With 20000 sorted samples these are elements 10000 and 19800. The rate divides by the time
    // of whole rounds in seconds, which includes the clock readings between calls.
    out.push_back({us[k][us[k].size() / 2], us[k][us[k].size() * 99 / 100],
                   static_cast<double>(us[k].size()) / total[k]});
  }
  return out;
}

template <typename F>
double Rate(int threads, double seconds, F call) {
  std::atomic<bool> stop{false};
  std::atomic<long> count{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      long mine = 0;
      while (!stop) {
        call();
        ++mine;
      }
      // Each thread adds its count once, at its end, so the threads don't contend for the counter
      // while calling.
      count += mine;
    });
  }
  auto begin = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  // The clock is read after the joins, so calls still under way at `stop` are counted along with
  // the time they took.
  return static_cast<double>(count.load()) / std::chrono::duration<double>(Clock::now() - begin).count();
}

void Print(const char* name, const Figures& f, double base) {
  std::printf("%-28s p50 %7.1f us  p99 %7.1f us  %9.0f calls/s  p50 x%.2f\n", name, f.p50, f.p99,
              f.rate, f.p50 / base);
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
  // Both peers are forked before this process starts any thread.
  int raw[2], ready[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, raw) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ready) != 0) {
    return 2;
  }
  char dir[] = "/tmp/narvo-timing-XXXXXX";
  // Fills in the Xs in place, hence the writable array. The directory goes into the environment
  // before the forks so that the runtime peer inherits it.
  if (::mkdtemp(dir) == nullptr) return 2;
  ::setenv("NARVO_SOCKET_DIR", dir, 1);
  pid_t rawPid = ::fork();
  if (rawPid == 0) {
    ::close(raw[0]);
    RawServer(raw[1]);
  }
  ::close(raw[1]);
  pid_t serverPid = ::fork();
  if (serverPid == 0) {
    ::close(ready[0]);
    ::close(raw[0]);
    // Closing raw[0] above matters: the raw peer still holds a copy of ready[0], so this child
    // sees end of file only after that peer exits, which in turn needs every copy of raw[0]
    // closed. Left open, the two would wait for each other.
    RuntimeServer(ready[1]);
  }
  ::close(ready[1]);
  char byte;
  Exactly(ready[0], &byte, 1, false);

  unsigned char request[kRequestBytes] = {}, reply[kReplyBytes];
  auto rawCall = [&](bool nested, bool pollFirst) {
    request[narvo::kHeaderSize] = nested ? 'n' : 'p';
    Exactly(raw[0], request, kRequestBytes, true);
    if (nested) {
      // The callback lands in the request buffer, which has the same size; the kind byte is set
      // again on each call.
      Exactly(raw[0], request, kRequestBytes, false, pollFirst);
      Exactly(raw[0], reply, kReplyBytes, true);
    }
    Exactly(raw[0], reply, kReplyBytes, false, pollFirst);
  };

  TestConnector connector;
  auto h = connector.Open("TIMING");
  if (!h) return 4;
  auto observer = std::make_shared<TimingStub>();
  auto stub = h->GetOrCreateStub(observer.get(), "Observer",
                                 [observer](void*, int, std::shared_ptr<narvo::ConnectionHandler>) {
                                   return observer;
                                 });
  // Not read from the stub: nested calls send it as their argument for the peer to call back, so
  // it must match the observer's id on this connection.
  int observerId = 1;
  (void)stub;
  if (argc > 2) {
    // Only runtime calls of the kind named, for tracing the system calls of each.
    const std::string kind = argv[2];
    if (kind == "sporadic") {
      // Raw and runtime calls in turn, each after a pause of argv[3] ms (default 1): their p50.
      const int gapMs = argc > 3 ? std::atoi(argv[3]) : 1;
      std::vector<double> rawUs, runUs;
      for (int i = 0; i < calls; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        // Read after the sleep, so the pause is not part of the sample.
        const auto began = Clock::now();
        if (i % 2 == 0) {
          rawCall(false, false);
        } else {
          TimingStub::Request(h, 0, kSink);
        }
        (i % 2 == 0 ? rawUs : runUs)
            .push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
      }
      std::sort(rawUs.begin(), rawUs.end());
      std::sort(runUs.begin(), runUs.end());
      const double rawP50 = rawUs[rawUs.size() / 2], runP50 = runUs[runUs.size() / 2];
      std::printf("gap %d ms: raw p50 %.1f us, runtime p50 %.1f us (x%.2f)\n", gapMs, rawP50,
                  runP50, runP50 / rawP50);
      // Leaves the caller thread below nothing to do, so this kind goes straight on to the shared
      // shutdown.
      calls = 0;
    }
    const bool wantNested = kind == "nested";
    const int threads = kind == "eight" ? 8 : 1;
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
      callers.emplace_back([&] {
        // The total is split between the threads: 20000 calls make 2500 for each of eight.
        for (int i = 0; i < calls / threads; ++i) {
          TimingStub::Request(h, 0, wantNested ? kNested : kSink, observerId);
        }
      });
    }
    for (auto& c : callers) c.join();
    h.reset();
    ::close(raw[0]);
    ::close(ready[0]);
    ::waitpid(rawPid, nullptr, 0);
    ::waitpid(serverPid, nullptr, 0);
    return 0;
  }
  std::vector<Figures> f = Measure(calls, {
      [&] { rawCall(false, false); },
      [&] { rawCall(false, true); },
      [&] { rawCall(true, false); },
      [&] { TimingStub::Request(h, 0, kSink); },
      [&] { TimingStub::Request(h, 0, kNested, observerId); },
  });
  // The indexes follow the order of the list passed to Measure.
  Figures rawPlain = f[0], rawPolled = f[1], rawNested = f[2], plain = f[3], nested = f[4];
  double one = Rate(1, 1.0, [&] { TimingStub::Request(h, 0, kSink); });
  double eight = Rate(8, 1.0, [&] { TimingStub::Request(h, 0, kSink); });
  double eightNested = Rate(8, 1.0, [&] { TimingStub::Request(h, 0, kNested, observerId); });

  Print("raw ping-pong", rawPlain, rawPlain.p50);
  Print("raw, poll before each read", rawPolled, rawPlain.p50);
  // Nested kinds are compared with the raw nested median, since they carry twice the messages of a
  // plain call.
  Print("raw nested (4 messages)", rawNested, rawNested.p50);
  Print("runtime call", plain, rawPlain.p50);
  Print("runtime nested call", nested, rawNested.p50);
  std::printf("runtime 1 thread %9.0f calls/s, 8 threads %9.0f calls/s (x%.2f), 8 threads nested %9.0f calls/s\n",
              one, eight, eight / one, eightNested);

  h.reset();
  ::close(raw[0]);
  ::close(ready[0]);
  ::waitpid(rawPid, nullptr, 0);
  ::waitpid(serverPid, nullptr, 0);
  // Runs after both peers are reaped. The path comes from a fixed template, so it holds no quote
  // that could end the quoting early.
  std::string command = std::string("rm -rf '") + dir + "'";
  return std::system(command.c_str()) == 0 ? 0 : 1;
}
