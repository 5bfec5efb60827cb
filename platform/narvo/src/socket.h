// Unix-domain sockets: where servers listen, listening without stealing, connecting, peer
// credentials. Every descriptor is made close-on-exec.
#ifndef NARVO_SRC_SOCKET_H
#define NARVO_SRC_SOCKET_H

#include <narvo/export.h>

#include <sys/types.h>

#include <string>

namespace zelk {
namespace proglibs {
namespace narvo {

// $NARVO_SOCKET_DIR, else $XDG_RUNTIME_DIR/narvo, else /tmp/narvo-UID; read at each call.
NARVO_API std::string SocketDir();
// DIR/NAME.sock
NARVO_API std::string SocketPath(const std::string& dir, const std::string& serverName);
// Creates `dir` (and missing parents) with mode 0700. False with `error` set when it is missing
// and cannot be made.
NARVO_API bool EnsureDir(const std::string& dir, std::string& error);

// A listening socket at `path` with mode 0600. A stale socket file is replaced; a socket that a
// live server accepts on is left alone (-1, `error` says so). `inode` identifies the file made.
NARVO_API int Listen(const std::string& path, ino_t& inode, std::string& error);
// A socket connected to `path`, or -1 with errno set (ENOENT, ECONNREFUSED: nobody listens).
NARVO_API int Connect(const std::string& path);
// The user id of the peer of a connected socket; false when the system cannot tell.
NARVO_API bool PeerUid(int fd, uid_t& uid, pid_t& pid);

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk

#endif
