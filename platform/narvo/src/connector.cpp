// Placeholder until the socket runtime lands: no server can be reached.
#include <narvo/connector.h>

namespace zelk {
namespace proglibs {
namespace narvo {

struct Connector::Impl {};

Connector::Connector() : impl_(new Impl) {}
Connector::~Connector() = default;

std::shared_ptr<ConnectionHandler> Connector::ConnectImpl(std::string, std::string,
                                                          std::vector<std::string>) {
  return nullptr;
}
void Connector::RegisterServerImpl(std::string, bool, std::string, void*, StubFactory,
                                   std::vector<std::string>) {}
void Connector::UnregisterServerImpl() {}
void Connector::SetProtocolChecksum(const std::string&) {}

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk
