// Descriptors a forked child must not keep: in the child they become stand-ins under the same
// numbers, so the parent's peers see its end and its lock frees while the child lives on, and a
// number the parent closed and reused is left alone.
#include "forkguard.h"
#include "socketops.h"
#include "testkit.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace narvo = zelk::proglibs::narvo;

namespace {

bool IsSocket(int fd) {
  struct stat info;
  return ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

bool CloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// A forked child that runs `check`, reports its result and then lives on, doing nothing, until
// the object goes (or 30 s pass).
class IdleChild {
 public:
  explicit IdleChild(const std::function<bool()>& check) {
    int report[2], hold[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(hold[1]);
      ::alarm(30);
      const char verdict = check() ? 'y' : 'n';
      if (::write(report[1], &verdict, 1) != 1) ::_exit(2);
      char byte;
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    pollfd p{report[0], POLLIN, 0};
    char verdict = 0;
    if (pid_ > 0 && ::poll(&p, 1, 10000) == 1 && ::read(report[0], &verdict, 1) == 1) {
      passed_ = verdict == 'y';
    }
    ::close(report[0]);
  }
  ~IdleChild() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  IdleChild(const IdleChild&) = delete;
  IdleChild& operator=(const IdleChild&) = delete;

  bool Passed() const { return passed_; }
  bool Alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool passed_ = false;
};

// Whether `fd` reads end of file within a second.
bool SeesEnd(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte;
  return ::poll(&p, 1, 1000) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST(ForkGuardTest, AChildKeepsStandInsOfRecordedSocketsAndTheParentsPeerSeesItsClose) {
  int made[2], marked[2], plain[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, plain), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, marked), 0);
  narvo::MarkParentOnly(marked[0]);
  narvo::MarkParentOnly(marked[0]);  // once is enough
  int peer = -1;
  const int mine = narvo::MakeParentOnly([&] {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, made) != 0) return -1;
    peer = made[1];
    return made[0];
  });
  ASSERT_GE(mine, 0);

  IdleChild child([&] {
    // The numbers stay taken (nothing the child opens lands on them), close-on-exec, and are no
    // sockets; what the runtime never recorded is the child's as before.
    return !IsSocket(mine) && CloseOnExec(mine) && !IsSocket(marked[0]) &&
           CloseOnExec(marked[0]) && IsSocket(plain[0]);
  });
  ASSERT_TRUE(child.Passed());
  // The parent still has its sockets.
  ASSERT_TRUE(IsSocket(mine));
  const char byte = 'x';
  ASSERT_EQ(::send(mine, &byte, 1, MSG_NOSIGNAL), 1);
  char got = 0;
  ASSERT_EQ(::recv(peer, &got, 1, 0), 1);
  EXPECT_EQ(got, 'x');

  narvo::CloseParentOnly(mine);
  narvo::CloseParentOnly(marked[0]);
  EXPECT_TRUE(child.Alive());
  EXPECT_TRUE(SeesEnd(peer)) << "the child still holds the parent's socket";
  EXPECT_TRUE(SeesEnd(marked[1]));
  ::close(peer);
  ::close(marked[1]);
  ::close(plain[0]);
  ::close(plain[1]);
}

TEST(ForkGuardTest, ANameLockFreesWhenTheParentLetsGoWhileItsChildLives) {
  testkit::SocketDir dir;
  std::string error;
  ASSERT_TRUE(narvo::EnsureDir(dir.Path(), error)) << error;
  const std::string path = narvo::LockPath(dir.Path(), "FORKED");
  bool busy = false;
  const int lock = narvo::LockFile(path, busy, error);
  ASSERT_GE(lock, 0) << error;
  IdleChild child([] { return true; });
  ASSERT_TRUE(child.Passed());
  narvo::CloseParentOnly(lock);
  const int again = narvo::LockFile(path, busy, error);
  EXPECT_GE(again, 0) << error;
  EXPECT_TRUE(child.Alive());
  narvo::CloseParentOnly(again);
}

TEST(ForkGuardTest, ANumberClosedAndReusedIsLeftAloneInALaterChild) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  narvo::MarkParentOnly(pair[0]);
  const int number = pair[0];
  narvo::CloseParentOnly(number);
  // Something of the application's now has the number.
  int reused[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, reused), 0);
  if (reused[0] != number) {
    ASSERT_EQ(::dup3(reused[0], number, O_CLOEXEC), number);
    ::close(reused[0]);
  }
  IdleChild child([&] {
    const char byte = 'y';
    return IsSocket(number) && ::send(number, &byte, 1, MSG_NOSIGNAL) == 1;
  });
  ASSERT_TRUE(child.Passed());
  char got = 0;
  EXPECT_EQ(::recv(reused[1], &got, 1, MSG_DONTWAIT), 1);
  EXPECT_EQ(got, 'y');
  ::close(number);
  ::close(reused[1]);
}

TEST(ForkGuardTest, ForksWhileOtherThreadsMakeAndCloseDescriptorsNeitherHangNorTouchOthers) {
  int mine[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, mine), 0);
  std::atomic<bool> done{false};
  std::atomic<long> made{0};
  std::vector<std::thread> churn;
  for (int t = 0; t < 4; ++t) {
    churn.emplace_back([&] {
      while (!done) {
        // Made in bursts, so the record grows and shrinks while children are forked.
        std::vector<int> fds;
        for (int i = 0; i < 64; ++i) {
          const int fd = narvo::MakeParentOnly([] { return ::eventfd(0, EFD_CLOEXEC); });
          if (fd >= 0) fds.push_back(fd);
        }
        for (const int fd : fds) narvo::CloseParentOnly(fd);
        made += static_cast<long>(fds.size());
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(IsSocket(mine[0]) && IsSocket(mine[1]) ? 0 : 1);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fork " << i;
  }
  done = true;
  for (auto& t : churn) t.join();
  EXPECT_GT(made, 0);
  ::close(mine[0]);
  ::close(mine[1]);
}

}  // namespace
