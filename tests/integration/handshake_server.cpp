// A server built on the runtime's connector alone, without the library: its root stub logs every
// request it receives as hex ("call <bytes>") and answers the handshake with object id 0 and
// the version text given as the second argument. Anything else gets an empty reply.
// Usage: handshake_server LOG VERSION. Runs until it is killed.
#include "peer_common.h"

#include <narvo/narvo.h>

#include <csignal>

namespace {

namespace narvo = zelk::proglibs::narvo;
using itpeer::Log;

class RootStub : public narvo::IStub {
 public:
  RootStub(void* object, const Log& log, std::string version)
      : object_(object), log_(log), version_(std::move(version)) {}

  int GetObjectId() override { return 0; }
  void* GetObjectPointer() override { return object_; }
  std::shared_ptr<narvo::ByteStream> Receive(
      std::shared_ptr<narvo::ByteStream> message,
      std::shared_ptr<narvo::ConnectionHandler> handler) override {
    std::string bytes(reinterpret_cast<const char*>(message->Data()),
                      static_cast<std::size_t>(message->Size()));
    log_.Write("call " + itpeer::D(bytes));
    bool handshake = bytes.size() >= 9 && bytes.compare(5, 4, std::string(4, '\0')) == 0;
    if (!handshake) return handler->Allocate(0);
    auto reply = handler->Allocate(4 + narvo::StringMarshaller::SizeOf(version_));
    narvo::IntMarshaller::Encode(reply, 0, handler);
    narvo::StringMarshaller::Encode(reply, version_, handler);
    return reply;
  }
  void IncreaseReferenceCount() override {}
  int DecreaseReferenceCount(int) override { return 1; }
  bool Accepts(std::int32_t) override { return true; }

 private:
  void* object_;
  const Log& log_;
  const std::string version_;
};

// Reaches the connector's protected registration.
class Server : public narvo::Connector {
 public:
  void Serve(const Log& log, const std::string& version) {
    RegisterServerImpl(
        "VORLU", false, "DiagnosticsManagement", &anchor_,
        [&log, version](void* object, int, std::shared_ptr<narvo::ConnectionHandler>) {
          return std::make_shared<RootStub>(object, log, version);
        },
        {"vorlu"});
  }

 private:
  int anchor_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  Log log(argv[1]);
  auto server = std::make_shared<Server>();
  server->Serve(log, argv[2]);
  log.Write("registered");
  for (;;) ::pause();
}
