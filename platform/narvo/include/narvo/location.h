// Where servers listen, for programs that name the socket in their messages or check for it.
#ifndef NARVO_LOCATION_H
#define NARVO_LOCATION_H

#include <narvo/export.h>

#include <string>

namespace zelk {
namespace proglibs {
namespace narvo {

// DIR/NAME.sock for the server registered as `serverName`, with DIR worked out from the
// environment at this call: $NARVO_SOCKET_DIR, else $XDG_RUNTIME_DIR/narvo, else /tmp/narvo-UID.
NARVO_API std::string ServerSocketPath(const std::string& serverName);

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk

#endif
