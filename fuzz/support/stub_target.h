// One call message, read past its object id, fed to a stub's Receive over a fake connection.
#ifndef VORLU_FUZZ_STUB_TARGET_H
#define VORLU_FUZZ_STUB_TARGET_H

#include "fuzz_support.h"

#include <functional>

namespace fuzzsupport {

// `make` builds the stub under test on `connection`; it is registered as `objectId`.
inline void FeedStub(const std::uint8_t* data, std::size_t size, bool isServer, int objectId,
                     const char* interfaceName,
                     const std::function<std::shared_ptr<IStub>(
                         const std::shared_ptr<FakeConnection>&,
                         const std::shared_ptr<zelk::iface::Vorlu::InterfaceBrokers>&)>& make) {
  QuietReports reports;
  auto brokers = zelk::iface::Vorlu::MakeInterfaceBrokers();
  auto connection = std::make_shared<FakeConnection>(isServer);
  std::shared_ptr<IStub> stub = make(connection, brokers);
  Check(stub != nullptr && stub->GetObjectId() == objectId, "the broker made no usable stub");
  connection->Register(objectId, stub, interfaceName);

  auto message = std::make_shared<ByteStream>(Bytes(data, size));
  std::shared_ptr<ByteStream> reply;
  bool threw = false;
  try {
    reply = stub->Receive(message, connection);
  } catch (const zelk::proglibs::narvo::StreamError&) {
    threw = true;  // arguments cut short: the runtime answers with an error frame
  }
  if (!threw) {
    if (reply) {
      Check(connection->frees >= 1, "a served call did not give its request back");
      Check(reply->Size() == reply->Capacity(), "a reply was not sized exactly");
    } else {
      Check(reports.Fatal() == 1 && reports.Last() == "Unsupported method",
            "an empty reply without exactly one 'Unsupported method' report");
      Check(connection->allocations == 0, "an unsupported call allocated a reply");
    }
  }
  reply.reset();
  message.reset();
  stub.reset();
  connection->Close();
}

}  // namespace fuzzsupport

#endif
