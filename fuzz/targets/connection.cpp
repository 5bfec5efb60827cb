// A serving connection of the runtime fed any bytes by its peer: the bytes arrive on the socket
// as they are, then the peer stops writing and reads what comes back. The connection serves a
// real management stub (and whatever it hands out) over the library's default broker. However
// the bytes go, the connection ends within a bound, empties its registries, tells its owner once,
// and is destroyed once the calls it ran are done.
#include "fuzz_support.h"

#include "connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace fuzzsupport;
using namespace zelk::proglibs::narvo;
using Clock = std::chrono::steady_clock;

struct Ended {
  std::mutex mutex;
  std::condition_variable wake;
  int count = 0;
};

// Reads until the connection closes its end; false when that takes longer than `limit`.
bool DrainUntilClosed(int fd, Clock::duration limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  unsigned char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;
  QuietReports reports;
  int fds[2];
  Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair failed");

  auto ended = std::make_shared<Ended>();
  ConnectionOptions options;
  options.isServer = true;
  options.moduleIds = {{"vorlu", 1}};
  options.peerName = "fuzz peer";
  ConnectionEvents events;
  events.disconnected = [ended](const std::shared_ptr<ConnectionHandler>&) {
    std::lock_guard<std::mutex> lock(ended->mutex);
    ++ended->count;
    ended->wake.notify_all();
  };
  std::shared_ptr<Connection> connection = Connection::Create(fds[1], options, events);
  {
    auto server = std::make_shared<AnyManagement>();
    auto brokers = zelk::iface::Vorlu::MakeInterfaceBrokers();
    connection->SetRootStub(brokers->broker->makeDiagnosticsManagementStub(
                                server.get(), 0, connection, brokers, server),
                            "DiagnosticsManagement");
  }
  connection->Start();

  std::size_t written = 0;
  while (written < size) {
    ssize_t n = ::send(fds[0], data + written, size - written, MSG_NOSIGNAL);
    if (n <= 0) break;  // the connection gave up on the bytes already
    written += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[0], SHUT_WR);
  Check(DrainUntilClosed(fds[0], std::chrono::seconds(10)),
        "the connection did not close within 10 s of its peer's end");
  {
    std::unique_lock<std::mutex> lock(ended->mutex);
    Check(ended->wake.wait_for(lock, std::chrono::seconds(10), [&] { return ended->count > 0; }),
          "the connection closed its socket but never reported its end");
    Check(ended->count == 1, "the end of a connection was reported twice");
  }
  Check(!connection->IsAlive(), "a closed connection says it is alive");
  Check(connection->StubCount() == 0, "stubs left after the connection ended");
  Check(connection->ProxyEntryCount() == 0, "proxy entries left after the connection ended");

  std::weak_ptr<Connection> gone = connection;
  connection.reset();
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  while (!gone.expired()) {
    Check(Clock::now() < deadline, "the connection was not destroyed within 10 s of its end");
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  ::close(fds[0]);
  return 0;
}
