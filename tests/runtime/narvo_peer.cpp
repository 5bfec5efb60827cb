// The other process of the cross-process tests.
//   narvo_peer serve NAME            serve NAME with a TestStub root until stdin closes
//   narvo_peer call NAME THREADS     connect, publish a TestStub as object 1, call in a loop
//   narvo_peer connect-as UID PATH   switch to UID, connect to PATH; exit 0 when refused
//   narvo_peer serve-relay NAME      as serve; method 6 (peer object id, bytes...) calls the
//                                    caller's object with kEcho of the bytes, replies the echo
//   narvo_peer probe NAME            connect, echo calls in a loop until stdin closes, then print
//                                    "calls N failed F slowest_us U"
//   narvo_peer serve-race NAME       once a byte arrives on stdin, register NAME; print "serving"
//                                    or "refused: WHY"; serve until stdin closes
//   narvo_peer impostor UID PATH     bind PATH, switch to UID, listen; accept one client within
//                                    5 s, then print "bytes N": what it sent until it closed
//   narvo_peer mkdir-as UID PATH     switch to UID, make the directory PATH with mode 0700
//   narvo_peer serve-fork NAME       as serve; each "f" on stdin forks a child that does
//                                    nothing until stdin closes and prints "forked PID"; each
//                                    "e" forks one that exits at once through the static
//                                    destructors and prints "child exited after MS ms"; an
//                                    "s" makes each later call wait 1 s in the connector's
//                                    LogCall, the next "s" ends that
//   narvo_peer fetch NAME CONNECTIONS  connect CONNECTIONS times, each connection with a thread
//                                    of its own; each line "BYTES" on stdin has every one of
//                                    them call kFill for BYTES bytes at once, then prints
//                                    "replied R failed F slowest_ms M"; a connection whose call
//                                    failed is opened again before its next call
//   narvo_peer call-fork NAME        connect, publish a TestStub as object 1, fork a child as
//                                    serve-fork does, which first calls NAME's root through the
//                                    parent's connection and prints "child call: replied" or
//                                    "child call: failed"; print "forked PID"; idle until stdin
//                                    closes
//   narvo_peer serve-guess NAME      as serve; 300 ms after each call it answers, it sends its
//                                    caller kGuesses calls without reply to an object the caller
//                                    does not have, each on one of the chains that follow the
//                                    call's own, as a peer would that guesses the chain the
//                                    caller's thread waits on next
// Each prints "ready" on stdout once it is set up.
#include "routing.h"
#include "testkit.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

using namespace testkit;

namespace {

// A server process's connector: it counts its clients and keeps none of them, or each client's
// socket would stay open here until the process ends.
class PeerServer : public TestConnector {
 public:
  void ClientConnected(std::shared_ptr<narvo::ConnectionHandler>) override { ++connected; }
};

void Ready() {
  std::cout << "ready" << std::endl;
}

// Returns once stdin closes: the test asks the peer to stop.
void UntilStdinCloses() {
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
}

int Serve(const std::string& name) {
  PeerServer connector;
  connector.Serve(name);
  Ready();
  UntilStdinCloses();
  connector.UnregisterServerImpl();
  return 0;
}

// Method 6 of serve-relay's root.
constexpr int kRelayEcho = 6;

// A TestStub whose kRelayEcho sends the bytes back to the caller inside the call, so both ends
// carry a large frame at once.
class RelayStub : public TestStub {
 public:
  using TestStub::TestStub;
  std::shared_ptr<narvo::ByteStream> Receive(std::shared_ptr<narvo::ByteStream> m,
                                             std::shared_ptr<narvo::ConnectionHandler> h) override {
    int method = ReadInt(*m);
    const unsigned n = static_cast<unsigned>(m->Remaining());
    const unsigned char* rest = m->Read(n);
    std::vector<unsigned char> bytes(rest, rest + n);
    if (method != kRelayEcho) {
      std::vector<unsigned char> again = Ints({method});
      again.insert(again.end(), bytes.begin(), bytes.end());
      return TestStub::Receive(std::make_shared<narvo::ByteStream>(std::move(again)), h);
    }
    if (bytes.size() < 4) throw std::runtime_error("relay: no peer object id");
    int peer;
    std::memcpy(&peer, bytes.data(), 4);
    auto echoed = Call(h, peer, kEcho, std::vector<unsigned char>(bytes.begin() + 4, bytes.end()));
    if (!echoed) throw std::runtime_error("relay: peer gone");
    auto out = h->Allocate(echoed->Size());
    out->Write(echoed->Data(), static_cast<unsigned>(echoed->Size()));
    return out;
  }
};

// Forks a child that keeps everything it inherits and does nothing with it until stdin closes
// (or a minute passes), as a process that forks a helper without exec would. With `h`, the
// child first calls through it and prints "child call: replied" or "child call: failed".
void ForkIdleChild(const std::shared_ptr<narvo::ConnectionHandler>& h = nullptr) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(60);
    if (h) {
      bool replied = false;
      try {
        replied = Call(h, 0, kEcho, {'c'}) != nullptr;
      } catch (...) {
      }
      std::cout << "child call: " << (replied ? "replied" : "failed") << std::endl;
    }
    UntilStdinCloses();
    ::_exit(0);
  }
  std::cout << "forked " << child << std::endl;
}

// Set in a child that exits while its parent's threads held memory on their stacks: those
// threads are not in the child, so what they held would look leaked to the leak checker.
bool exitingChild = false;

}  // namespace

extern "C" int __lsan_is_turned_off();
extern "C" int __lsan_is_turned_off() { return exitingChild ? 1 : 0; }

namespace {

// Forks a child that exits at once as a program returning from main would, running the static
// objects' destructors (the connector's among them); waits for it and prints "child exited
// after MS ms".
void ForkExitingChild() {
  const auto began = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(30);  // should it hang on the way out
    exitingChild = true;
    std::exit(0);
  }
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  std::cout << "child exited after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - began).count()
            << " ms" << std::endl;
}

int ServeFork(const std::string& name) {
  static PeerServer connector;  // destroyed at exit, in a child that exits too
  connector.Serve(name);
  Ready();
  char byte;
  while (::read(0, &byte, 1) > 0) {
    if (byte == 'f') ForkIdleChild();
    if (byte == 'e') ForkExitingChild();
    if (byte == 's') connector.logCallSleepMs = connector.logCallSleepMs != 0 ? 0 : 1000;
  }
  connector.UnregisterServerImpl();
  return 0;
}

int CallFork(const std::string& name) {
  TestConnector connector;
  auto h = connector.Open(name);
  if (!h) return 2;
  auto object = std::make_shared<int>(1);
  h->GetOrCreateStub(object.get(), "Observer", TestStubFactory(object));
  ForkIdleChild(h);
  Ready();
  UntilStdinCloses();
  return 0;
}

int ServeRelay(const std::string& name) {
  PeerServer connector;
  auto object = std::make_shared<int>(0);
  connector.RegisterServerImpl(
      name, false, "Test", object.get(),
      [object](void*, int id, std::shared_ptr<narvo::ConnectionHandler>) {
        return std::make_shared<RelayStub>(object, id);
      },
      {"vorlu"});
  Ready();
  UntilStdinCloses();
  connector.UnregisterServerImpl();
  return 0;
}

// serve-guess's threads, one for each call answered; joined before the process ends.
struct Guessers {
  std::mutex mutex;
  std::vector<std::thread> threads;
  bool ended = false;
  void JoinAll() {
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    for (auto& t : threads) t.join();
  }
};

// serve-guess's root: it sends its guesses from a thread of its own for each call.
class GuessStub : public TestStub {
 public:
  GuessStub(std::shared_ptr<void> object, int id, Guessers& guessers)
      : TestStub(std::move(object), id), guessers_(guessers) {}
  std::shared_ptr<narvo::ByteStream> Receive(std::shared_ptr<narvo::ByteStream> m,
                                             std::shared_ptr<narvo::ConnectionHandler> h) override {
    const std::uint64_t seen = narvo::CurrentChain();
    std::lock_guard<std::mutex> lock(guessers_.mutex);
    if (!guessers_.ended) {
      guessers_.threads.emplace_back([h, seen] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int i = 1; i <= kGuesses; ++i) {
          narvo::SetCurrentChain(seen + static_cast<std::uint64_t>(i));
          auto call = h->Allocate(8);
          const int object = kNoSuchObject, method = kEcho;
          call->Write(&object, 4);
          call->Write(&method, 4);
          h->Send(call, false);
        }
      });
    }
    return TestStub::Receive(m, h);
  }

 private:
  Guessers& guessers_;
};

int ServeGuess(const std::string& name) {
  static Guessers guessers;  // outlives every stub
  PeerServer connector;
  auto object = std::make_shared<int>(0);
  connector.RegisterServerImpl(
      name, false, "Test", object.get(),
      [object](void*, int id, std::shared_ptr<narvo::ConnectionHandler>) {
        return std::make_shared<GuessStub>(object, id, guessers);
      },
      {"vorlu"});
  Ready();
  UntilStdinCloses();
  guessers.JoinAll();
  connector.UnregisterServerImpl();
  return 0;
}

// A well-behaved client beside hostile ones: small echo calls about every 2 ms, each timed.
int Probe(const std::string& name) {
  TestConnector connector;
  auto h = connector.Open(name);
  if (!h) return 2;
  Ready();
  long calls = 0, failed = 0;
  long long slowestUs = 0;
  std::vector<unsigned char> bytes(64);
  for (;;) {
    pollfd input{0, POLLIN, 0};
    if (::poll(&input, 1, 2) != 0) break;  // stdin closed: done
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(calls + i);
    auto begin = std::chrono::steady_clock::now();
    bool good = false;
    try {
      auto reply = Call(h, 0, kEcho, bytes);
      good = reply && reply->Size() == static_cast<int>(bytes.size()) &&
             std::memcmp(reply->Data(), bytes.data(), bytes.size()) == 0;
    } catch (...) {
    }
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now() - begin).count();
    ++calls;
    failed += good ? 0 : 1;
    if (us > slowestUs) slowestUs = us;
  }
  std::cout << "calls " << calls << " failed " << failed << " slowest_us " << slowestUs
            << std::endl;
  return 0;
}

int CallForever(const std::string& name, int threads) {
  TestConnector connector;
  auto h = connector.Open(name);
  if (!h) return 2;
  auto object = std::make_shared<int>(1);
  h->GetOrCreateStub(object.get(), "Observer", TestStubFactory(object));
  Ready();
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([h] {
      for (;;) {
        try {
          if (!Call(h, 0, kSlowEcho, Ints({5}))) return;
        } catch (...) {
          return;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  return 0;
}

// The threads and connections are all made before the first round, so that a round needs
// neither: a test may then take the memory away that they would need.
int Fetch(const std::string& name, int connections) {
  TestConnector connector;
  std::vector<std::shared_ptr<narvo::ConnectionHandler>> handles;
  for (int i = 0; i < connections; ++i) {
    handles.push_back(connector.Open(name));
    if (!handles.back()) return 2;
  }
  std::mutex mutex;
  std::condition_variable changed;
  int round = 0, size = 0, done = 0, replied = 0;
  long long slowestMs = 0;
  bool stop = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      std::shared_ptr<narvo::ConnectionHandler>& h = handles[i];  // this thread's alone now
      for (int seen = 0;;) {
        int bytes;
        {
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait(lock, [&] { return stop || round != seen; });
          if (stop) return;
          seen = round;
          bytes = size;
        }
        const auto begin = std::chrono::steady_clock::now();
        bool good = false;
        try {
          if (!h) h = connector.Open(name);
          auto reply = h ? Call(h, 0, kFill, Ints({bytes})) : nullptr;
          good = reply && reply->Size() == bytes;
        } catch (...) {
        }
        if (!good) h = nullptr;
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - begin).count();
        std::lock_guard<std::mutex> lock(mutex);
        ++done;
        replied += good ? 1 : 0;
        slowestMs = std::max(slowestMs, ms);
        changed.notify_all();
      }
    });
  }
  Ready();
  std::string line;
  while (std::getline(std::cin, line)) {
    std::unique_lock<std::mutex> lock(mutex);
    size = std::atoi(line.c_str());
    done = replied = 0;
    slowestMs = 0;
    ++round;
    changed.notify_all();
    changed.wait(lock, [&] { return done == connections; });
    std::cout << "replied " << replied << " failed " << connections - replied << " slowest_ms "
              << slowestMs << std::endl;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
    changed.notify_all();
  }
  for (auto& t : threads) t.join();
  return 0;
}

int ServeRace(const std::string& name) {
  PeerServer connector;
  Ready();
  char byte;
  if (::read(0, &byte, 1) != 1) return 2;
  connector.Serve(name);
  if (narvo::IsServing(name)) {
    std::cout << "serving" << std::endl;
  } else {
    std::cout << "refused: " << narvo::LastRefusal(name) << std::endl;
  }
  UntilStdinCloses();
  return 0;
}

// A server of another user at a path in a directory it could not have made itself: it binds as
// the starting user, then listens as UID, so its credentials are UID's.
int Impostor(uid_t uid, const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 3;
  if (::setgid(uid) != 0 || ::setuid(uid) != 0 || ::listen(fd, 8) != 0) return 3;
  Ready();
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return 4;
  const int client = ::accept(fd, nullptr, nullptr);
  if (client < 0) return 4;
  long total = 0;
  char buffer[256];
  for (;;) {
    pollfd c{client, POLLIN, 0};
    if (::poll(&c, 1, 5000) != 1) break;
    const ssize_t n = ::read(client, buffer, sizeof buffer);
    if (n <= 0) break;
    total += n;
  }
  std::cout << "bytes " << total << std::endl;
  return 0;
}

int MkdirAs(uid_t uid, const std::string& path) {
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 3;
  if (::mkdir(path.c_str(), 0700) != 0) return 4;
  Ready();
  return 0;
}

int ConnectAs(uid_t uid, const std::string& path) {
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 3;
  TestConnector connector;
  auto h = connector.Open("", path);
  Ready();
  return h ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "serve") return Serve(args[1]);
  if (args.size() == 3 && args[0] == "call") return CallForever(args[1], std::atoi(args[2].c_str()));
  if (args.size() == 2 && args[0] == "serve-relay") return ServeRelay(args[1]);
  if (args.size() == 2 && args[0] == "probe") return Probe(args[1]);
  if (args.size() == 2 && args[0] == "serve-fork") return ServeFork(args[1]);
  if (args.size() == 2 && args[0] == "call-fork") return CallFork(args[1]);
  if (args.size() == 2 && args[0] == "serve-race") return ServeRace(args[1]);
  if (args.size() == 2 && args[0] == "serve-guess") return ServeGuess(args[1]);
  if (args.size() == 3 && args[0] == "fetch") return Fetch(args[1], std::atoi(args[2].c_str()));
  if (args.size() == 3 && args[0] == "mkdir-as") {
    return MkdirAs(static_cast<uid_t>(std::atoi(args[1].c_str())), args[2]);
  }
  if (args.size() == 3 && args[0] == "impostor") {
    return Impostor(static_cast<uid_t>(std::atoi(args[1].c_str())), args[2]);
  }
  if (args.size() == 3 && args[0] == "connect-as") {
    return ConnectAs(static_cast<uid_t>(std::atoi(args[1].c_str())), args[2]);
  }
  std::cerr << "usage: narvo_peer serve NAME | serve-relay NAME | probe NAME | call NAME THREADS"
               " | connect-as UID PATH | serve-race NAME | impostor UID PATH | mkdir-as UID PATH"
               " | serve-fork NAME | call-fork NAME | fetch NAME CONNECTIONS | serve-guess NAME\n";
  return 64;
}
