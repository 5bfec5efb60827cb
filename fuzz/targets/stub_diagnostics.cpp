// DiagnosticsStub::Receive at the serving end: release and the six IDiagnostics methods.
#include "stub_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzzsupport;
  auto diagnostics = std::make_shared<AnyDiagnostics>();
  FeedStub(data, size, true, 1, "Diagnostics", [&](auto& connection, auto& brokers) {
    return brokers->broker->makeDiagnosticsStub(diagnostics.get(), 1, connection, brokers,
                                                diagnostics);
  });
  return 0;
}
