// A fixture for tests between real processes: a fresh socket directory per test, peer programs
// started with fork+exec, bounded waits, and every child killed by its pid and reaped.
#ifndef VORLU_TESTS_INTEGRATION_PROCESS_FIXTURE_H
#define VORLU_TESTS_INTEGRATION_PROCESS_FIXTURE_H

#include "emulator.h"
#include "peer_common.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ittest {

using namespace std::chrono_literals;

// The children this test process started and has not reaped yet.
class Children {
 public:
  static Children& Instance() {
    static Children children;
    return children;
  }
  pid_t Spawn(const std::vector<std::string>& program) {
    const std::vector<std::string> argv = testsupport::Emulated(program);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execv(args[0], args.data());
      std::_Exit(127);
    }
    if (pid > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      pids_.insert(pid);
    }
    return pid;
  }
  // Waits at most `limit` for `pid` to end. Returns its wait status, or -1 while it still runs.
  int Reap(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) {
        Forget(pid);
        return status;
      }
      if (got < 0) {
        Forget(pid);
        return -1;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(2ms);
    }
  }
  bool Running(pid_t pid) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) Forget(pid);
    return got == 0;
  }
  // Sends `signal` to our child `pid` and reaps it.
  void Kill(pid_t pid, int signal = SIGKILL) {
    ::kill(pid, signal);
    if (Reap(pid, 10s) == -1) {
      ::kill(pid, SIGKILL);
      Reap(pid, 10s);
    }
  }
  void KillAll() {
    std::set<pid_t> pids;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pids = pids_;
    }
    for (pid_t pid : pids) Kill(pid);
  }

 private:
  void Forget(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    pids_.erase(pid);
  }
  std::mutex mutex_;
  std::set<pid_t> pids_;
};

// Runs `f` on a thread of its own and waits at most `limit`. When it does not finish, the test
// program reports the hang and ends at once: the stuck thread may still use what the test owns.
template <typename F>
void Bounded(const char* what, std::chrono::milliseconds limit, F&& f) {
  auto state = std::make_shared<std::promise<void>>();
  std::future<void> done = state->get_future();
  std::thread([state, &f] {
    try {
      f();
      state->set_value();
    } catch (...) {
      state->set_exception(std::current_exception());
    }
  }).detach();
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "HANG: %s did not finish within %lld ms\n", what,
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    Children::Instance().KillAll();
    std::_Exit(1);
  }
  done.get();
}

inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorlu-it-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    sockets_ = dir_ + "/sockets";
    log_ = dir_ + "/server.log";
    ::setenv("NARVO_SOCKET_DIR", sockets_.c_str(), 1);
  }
  void TearDown() override {
    Children::Instance().KillAll();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Starts the test server and waits until it listens.
  pid_t StartServer() {
    int before = LogCount("registered");
    pid_t pid = Children::Instance().Spawn({TEST_SERVER_PROGRAM, log_});
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(WaitForLogPrefix("registered", before + 1)) << "the server did not come up";
    return pid;
  }
  pid_t StartHandshakeServer(const std::string& version) {
    pid_t pid = Children::Instance().Spawn({HANDSHAKE_SERVER_PROGRAM, log_, version});
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(WaitForLogPrefix("registered")) << "the server did not come up";
    return pid;
  }

  std::vector<std::string> LogLines() const { return itpeer::ReadLines(log_); }
  bool LogHas(const std::string& line) const {
    auto lines = LogLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  int LogCount(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : LogLines()) n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  bool WaitForLog(const std::string& line) const {
    return WaitFor([&] { return LogHas(line); });
  }
  bool WaitForLogPrefix(const std::string& prefix, int count = 1) const {
    return WaitFor([&] { return LogCount(prefix) >= count; });
  }
  std::string SocketFile() const { return sockets_ + "/VORLU.sock"; }

  std::string dir_;
  std::string sockets_;
  std::string log_;
};

}  // namespace ittest

#endif
