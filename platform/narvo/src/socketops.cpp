#include "socketops.h"

#include "forkguard.h"

#include <narvo/location.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace zelk {
namespace proglibs {
namespace narvo {

namespace {

using Clock = std::chrono::steady_clock;

bool FillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

std::string SystemText(const std::string& what) { return what + ": " + std::strerror(errno); }

// A new non-blocking, close-on-exec stream socket that a forked child does not keep.
int UnixSocket() {
  return MakeParentOnly(
      [] { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); });
}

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

std::string ServerSocketPath(const std::string& serverName) {
  return SocketPath(SocketDir(), serverName);
}

std::string LockPath(const std::string& dir, const std::string& serverName) {
  return dir + "/" + serverName + ".lock";
}

DirState CheckDir(const std::string& dir, std::string& error) {
  struct stat info;
  if (::lstat(dir.c_str(), &info) != 0) {
    if (errno == ENOENT) return DirState::kMissing;
    error = SystemText("cannot examine " + dir);
    return DirState::kRefused;
  }
  std::string wrong;
  if (S_ISLNK(info.st_mode)) {
    wrong = "is a symbolic link, not a directory";
  } else if (!S_ISDIR(info.st_mode)) {
    wrong = "is not a directory";
  } else if (info.st_uid != ::geteuid()) {
    wrong = "is owned by user id " + std::to_string(info.st_uid) + ", not by this user id " +
            std::to_string(::geteuid());
  } else if ((info.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    wrong = std::string("has mode ") + mode + ": group or others have access (it must be 0700)";
  }
  if (wrong.empty()) return DirState::kTrusted;
  error = "socket directory " + dir + " " + wrong;
  return DirState::kRefused;
}

namespace {

// Makes `dir` and its missing parents with mode 0700. A directory that someone else made in the
// meantime is left as it is, for CheckDir to judge.
bool MakeDir(const std::string& dir, std::string& error) {
  struct stat info;
  if (::stat(dir.c_str(), &info) == 0) return true;
  std::size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (!MakeDir(dir.substr(0, slash), error)) return false;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return true;
    error = SystemText("cannot create " + dir);
    return false;
  }
  // mkdir honours the umask; the mode must be exactly 0700. Set through a descriptor of the
  // directory itself, never through a symlink put in its place.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const bool set = fd >= 0 && ::fchmod(fd, 0700) == 0;
  if (!set) error = SystemText("cannot set the mode of " + dir);
  if (fd >= 0) ::close(fd);
  return set;
}

}  // namespace

bool EnsureDir(const std::string& dir, std::string& error) {
  DirState state = CheckDir(dir, error);
  if (state == DirState::kMissing) {
    if (!MakeDir(dir, error)) return false;
    state = CheckDir(dir, error);
  }
  if (state == DirState::kMissing) error = "socket directory " + dir + " vanished as it was made";
  return state == DirState::kTrusted;
}

int LockFile(const std::string& path, bool& busy, std::string& error) {
  busy = false;
  // O_NONBLOCK: a FIFO put at the path cannot stall the open.
  const int fd = MakeParentOnly([&] {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                  0600);
  });
  if (fd < 0) {
    error = SystemText("cannot open " + path);
    return -1;
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    busy = errno == EWOULDBLOCK;
    error = busy ? path + " is locked by another server" : SystemText("cannot lock " + path);
    CloseParentOnly(fd);
    return -1;
  }
  return fd;
}

int Listen(const std::string& path, ino_t& inode, std::string& error) {
  sockaddr_un address;
  if (!FillAddress(path, address)) {
    error = "socket path " + path + " is too long";
    return -1;
  }
  int fd = UnixSocket();
  if (fd < 0) {
    error = SystemText("socket");
    return -1;
  }
  for (int attempt = 0;; ++attempt) {
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    if (errno != EADDRINUSE || attempt > 0) {
      error = SystemText("cannot bind " + path);
      CloseParentOnly(fd);
      return -1;
    }
    // A socket file is there. The caller holds the name's lock, so no server of this runtime
    // owns it any more; still, something that accepts on it (or whose backlog is full, which
    // also means alive) is left alone. A stale one refuses.
    int probe = UnixSocket();
    int refused = probe >= 0 &&
                  ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                  errno == ECONNREFUSED;
    CloseParentOnly(probe);
    if (!refused) {
      error = "a live server that holds no lock listens at " + path + "; its socket is left alone";
      CloseParentOnly(fd);
      return -1;
    }
    ::unlink(path.c_str());
  }
  struct stat info;
  if (::chmod(path.c_str(), 0600) != 0 || ::stat(path.c_str(), &info) != 0 ||
      ::listen(fd, 128) != 0) {
    error = SystemText("cannot listen at " + path);
    ::unlink(path.c_str());
    CloseParentOnly(fd);
    return -1;
  }
  inode = info.st_ino;
  return fd;
}

int ConnectBy(const std::string& path, Clock::time_point deadline) {
  sockaddr_un address;
  if (!FillAddress(path, address)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = UnixSocket();
  if (fd < 0) return -1;
  // A Unix-domain connect completes at once or fails at once; EAGAIN means the server's backlog
  // is full, so it is tried again, a little later each time, until the deadline.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || Clock::now() + pause >= deadline) {
      const int saved = errno == EAGAIN ? ETIMEDOUT : errno;
      CloseParentOnly(fd);
      errno = saved;
      return -1;
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(100)) pause *= 2;
  }
}

bool PeerCredentials(int fd, uid_t& uid, pid_t& pid) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  uid = credentials.uid;
  pid = credentials.pid;
  return true;
}

long ReceiveSome(int fd, unsigned char* at, std::size_t size) {
  for (;;) {
    ssize_t got = ::recv(fd, at, size, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    return static_cast<long>(got);
  }
}

long SendSome(int fd, const iovec* parts, int count) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
  for (;;) {
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    return static_cast<long>(sent);
  }
}

bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the next read or write reports the error
  }
}

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk
