// Out-of-line members of the runtime's base classes, so their type information has one home.
#include <kep/trace.h>
#include <narvo/connector.h>
#include <narvo/errors.h>

#include <string>

namespace zelk {
namespace proglibs {
namespace narvo {

// std::runtime_error copies the text, so a caller may pass a string built in the throw expression
// itself.
StreamError::StreamError(const std::string& what) : std::runtime_error(what) {}
StreamError::~StreamError() = default;
RemoteError::RemoteError(const std::string& what) : std::runtime_error(what) {}
RemoteError::~RemoteError() = default;

// The defaulted special members are defined here, not in the headers, so code that includes only
// the headers links against this one definition of each.
IProxy::IProxy() = default;
IProxy::~IProxy() = default;
IStub::IStub() = default;
IStub::~IStub() = default;
ConnectionHandler::ConnectionHandler() = default;
ConnectionHandler::~ConnectionHandler() = default;

IReceiver::~IReceiver() = default;

void IReceiver::LogCall(std::shared_ptr<ConnectionHandler>, int objectId, int size) {
  // The level is checked before the text is built, so a call below trace level 3 costs no string.
  if (trace_enabled(3) == 0) return;
  std::string text = "call to object " + std::to_string(objectId) + ", " + std::to_string(size) +
                     " bytes";
  kep_trc_log(__FILE__, __LINE__, "zelk::proglibs::narvo::IReceiver::LogCall", "NARVO",
              kep_trc_msg(text.c_str()));
}

std::shared_ptr<ByteStream> IReceiver::Receive(std::shared_ptr<ByteStream>,
                                               std::shared_ptr<ConnectionHandler>) {
  // A receiver that does not override this leaves the message unread and hands back an empty
  // pointer, which is no reply at all rather than an empty one.
  return nullptr;
}

void IReceiver::Disconnected(std::shared_ptr<ConnectionHandler>) {}

namespace Ipc {
IServerListener::~IServerListener() = default;
// These notifications do nothing by default, so a listener overrides just the ones it needs.
void IServerListener::ClientConnected(std::shared_ptr<ConnectionHandler>) {}
void IServerListener::Disconnected(std::shared_ptr<ConnectionHandler>) {}
}  // namespace Ipc

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk
