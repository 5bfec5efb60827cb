// The other process of the cross-process tests.
//   narvo_peer serve NAME            serve NAME with a TestStub root until stdin closes
//   narvo_peer call NAME THREADS     connect, publish a TestStub as object 1, call in a loop
//   narvo_peer connect-as UID PATH   switch to UID, connect to PATH; exit 0 when refused
// Each prints "ready" on stdout once it is set up.
#include "testkit.h"

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

using namespace testkit;

namespace {

void Ready() {
  std::cout << "ready" << std::endl;
}

int Serve(const std::string& name) {
  TestConnector connector;
  connector.Serve(name);
  Ready();
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  connector.UnregisterServerImpl();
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
  if (args.size() == 3 && args[0] == "connect-as") {
    return ConnectAs(static_cast<uid_t>(std::atoi(args[1].c_str())), args[2]);
  }
  std::cerr << "usage: narvo_peer serve NAME | call NAME THREADS | connect-as UID PATH\n";
  return 64;
}
