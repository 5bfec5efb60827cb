// DiagnosticsObserverStub::Receive at the connecting end: release and the seven observer methods.
#include "stub_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzzsupport;
  auto observer = std::make_shared<AnyObserver>();
  FeedStub(data, size, false, 1, "DiagnosticsObserver", [&](auto& connection, auto& brokers) {
    return brokers->broker->makeDiagnosticsObserverStub(observer.get(), 1, connection, brokers,
                                                        observer);
  });
  return 0;
}
