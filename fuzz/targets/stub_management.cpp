// DiagnosticsManagementStub::Receive at the serving end: handshake, release, registerClient.
#include "stub_target.h"

// Runs one call against a management stub under object id 0, the id FeedStub expects the stub to
// report; `server` is shared with the stub through the by-reference lambda.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzzsupport;
  auto server = std::make_shared<AnyManagement>();
  FeedStub(data, size, true, 0, "DiagnosticsManagement", [&](auto& connection, auto& brokers) {
    return brokers->broker->makeDiagnosticsManagementStub(server.get(), 0, connection, brokers,
                                                          server);
  });
  return 0;
}
