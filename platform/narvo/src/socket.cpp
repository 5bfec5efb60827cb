/*
 * Derives a Unix-domain socket path from the environment and a server name, then opens either end
 * of it. Listen and Connect share the address built by FillAddress, and Listen uses Connect to
 * probe a path already in use. bind creates no directories, so EnsureDir has to run first where
 * the directory may be missing. Failures come back as false or -1, with the reason in `error` or
 * errno.
 */
#include "socket.h"

#include <narvo/location.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zelk {
namespace proglibs {
namespace narvo {

namespace {

// The size test keeps one byte for the terminating zero that memset left: with a 108-byte
// sun_path, 107 characters fit and 108 are refused.
bool FillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// Reads errno, so it has to run before close or another call that may change it.
std::string SystemText(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::string SocketDir() {
  const char* dir = std::getenv("NARVO_SOCKET_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') return std::string(runtime) + "/narvo";
  return "/tmp/narvo-" + std::to_string(::getuid());
}

std::string SocketPath(const std::string& dir, const std::string& serverName) {
  return dir + "/" + serverName + ".sock";
}

// The environment is read on each call, so a client and a server meet only if both see the same
// directory.
std::string ServerSocketPath(const std::string& serverName) {
  return SocketPath(SocketDir(), serverName);
}

bool EnsureDir(const std::string& dir, std::string& error) {
  struct stat info;
  if (::stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return true;
    error = dir + " is not a directory";
    return false;
  }
  // Parents come first: for /a/b/c with only /a present, the recursion makes /a/b, then this call
  // makes c. It stops at the root or at a relative name without a slash.
  std::size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (!EnsureDir(dir.substr(0, slash), error)) return false;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = SystemText("cannot create " + dir);
    return false;
  }
  // mkdir honours the umask; the mode must be exactly 0700.
  if (::chmod(dir.c_str(), 0700) != 0) {
    error = SystemText("cannot set the mode of " + dir);
    return false;
  }
  return true;
}

int Listen(const std::string& path, ino_t& inode, std::string& error) {
  sockaddr_un address;
  if (!FillAddress(path, address)) {
    error = "socket path " + path + " is too long";
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = SystemText("socket");
    return -1;
  }
  // Binds at most twice: bind fails with EADDRINUSE for any file at the path, listened on or not,
  // so a connect is tried before the file is removed. A second failure is final.
  for (int attempt = 0;; ++attempt) {
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    if (errno != EADDRINUSE || attempt > 0) {
      error = SystemText("cannot bind " + path);
      ::close(fd);
      return -1;
    }
    int probe = Connect(path);
    if (probe >= 0) {
      ::close(probe);
      error = "a live server already listens at " + path + "; its socket is left alone";
      ::close(fd);
      return -1;
    }
    ::unlink(path.c_str());  // stale: nobody accepts on it
  }
  // Taken by path, because fstat on the descriptor would give the socket's own inode, not the
  // file's. The mode is set before listen, while connects are still refused.
  struct stat info;
  if (::chmod(path.c_str(), 0600) != 0 || ::stat(path.c_str(), &info) != 0 ||
      ::listen(fd, 128) != 0) {
    error = SystemText("cannot listen at " + path);
    ::unlink(path.c_str());
    ::close(fd);
    return -1;
  }
  inode = info.st_ino;
  return fd;
}

int Connect(const std::string& path) {
  sockaddr_un address;
  if (!FillAddress(path, address)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (errno == EINTR) continue;
    // close may overwrite errno, which the caller reads.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
}

// The kernel records these credentials when the connection is set up. On failure both outputs stay
// unchanged.
bool PeerUid(int fd, uid_t& uid, pid_t& pid) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  uid = credentials.uid;
  pid = credentials.pid;
  return true;
}

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk
