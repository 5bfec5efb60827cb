// Unix-domain socket operations: where servers listen, whether that directory can be trusted,
// the lock that makes one server per name, listening without stealing a live server's socket,
// connecting within a deadline, peer credentials, and reads and writes that never block. Every
// descriptor is made close-on-exec and parent-only (forkguard.h: closed with CloseParentOnly);
// every socket here is non-blocking.
//
// Thread rules: free functions, callable from any thread; they keep no state.
#ifndef NARVO_SRC_SOCKETOPS_H
#define NARVO_SRC_SOCKETOPS_H

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <string>

namespace zelk {
namespace proglibs {
namespace narvo {

// $NARVO_SOCKET_DIR, else $XDG_RUNTIME_DIR/narvo, else /tmp/narvo-UID; read at each call.
std::string SocketDir();
// DIR/NAME.sock
std::string SocketPath(const std::string& dir, const std::string& serverName);
// DIR/NAME.lock, the file a server of NAME holds locked while it serves.
std::string LockPath(const std::string& dir, const std::string& serverName);

// Whether `dir` can be served or connected in: trusted when lstat finds a directory (not a
// symlink) owned by this process's effective user id with no group or other permission bits.
// When refused, `error` names the path and what is wrong with it.
enum class DirState { kTrusted, kMissing, kRefused };
DirState CheckDir(const std::string& dir, std::string& error);
// Creates `dir` (and missing parents) with mode 0700 when it is missing, then checks it as
// CheckDir does. False with `error` set when it cannot be made or is refused.
bool EnsureDir(const std::string& dir, std::string& error);

// Takes an exclusive flock on `path` without waiting, creating the file with mode 0600: the
// descriptor that holds it (closing it releases the lock), or -1 with `error` set and `busy`
// true when another open file holds the lock.
int LockFile(const std::string& path, bool& busy, std::string& error);

// A non-blocking listening socket at `path` with mode 0600. Only the holder of the name's lock
// calls it. A stale socket file is replaced; a socket that a live server accepts on is left
// alone (-1, `error` says so). `inode` identifies the file made.
int Listen(const std::string& path, ino_t& inode, std::string& error);

// A non-blocking socket connected to `path`, or -1 with errno set: ENOENT or ECONNREFUSED at once
// when nobody listens, ETIMEDOUT when the server's backlog stayed full until `deadline`.
int ConnectBy(const std::string& path, std::chrono::steady_clock::time_point deadline);

// The user id and process id of the peer of a connected socket; false when the system cannot
// tell.
bool PeerCredentials(int fd, uid_t& uid, pid_t& pid);

// One recv without blocking, EINTR retried: > 0 bytes read, 0 end of file, -1 with errno (EAGAIN
// when nothing is there).
long ReceiveSome(int fd, unsigned char* at, std::size_t size);
// One sendmsg of up to `count` parts without blocking (MSG_NOSIGNAL), EINTR retried: the bytes
// sent, or -1 with errno (EAGAIN when the socket is full).
long SendSome(int fd, const iovec* parts, int count);

// Waits for `events` (poll flags) on `fd` until `deadline`, on the calling thread. For callers
// that own their thread (a connecting application thread), never for a shared one. False when
// the deadline passed.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline);

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk

#endif
