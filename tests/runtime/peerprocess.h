// A narvo_peer process for the cross-process tests, with its stdin and stdout on pipes.
#ifndef NARVO_TESTS_PEERPROCESS_H
#define NARVO_TESTS_PEERPROCESS_H

#include <emulator.h>
#include <pidscgroup.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testkit {

using std::chrono::milliseconds;

// A running narvo_peer with its stdin and stdout on pipes; killed and reaped when the object
// goes. `env` entries override the inherited environment; with `cgroupProcs` the child moves
// itself into that cgroup before exec.
class Process {
 public:
  explicit Process(std::vector<std::string> args,
                   std::map<std::string, std::string> env = {}, const std::string& cgroupProcs = "") {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (env.count(entry.substr(0, entry.find('='))) == 0) environment.push_back(entry);
    }
    for (auto& kv : env) environment.push_back(kv.first + "=" + kv.second);
    args.insert(args.begin(), NARVO_PEER);
    args = testsupport::Emulated(std::move(args));
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!cgroupProcs.empty() && !testsupport::EnterCgroup(cgroupProcs.c_str())) ::_exit(126);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    stdout_ = out[0];
    stdin_ = in[1];
  }
  ~Process() {
    if (stdin_ >= 0) ::close(stdin_);
    ::close(stdout_);
    if (pid_ > 0 && !Reap(milliseconds(2000))) {
      Kill();
      Reap(milliseconds(5000));
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool Ready(milliseconds limit = milliseconds(5000)) { return Line(limit) == "ready"; }
  // The next line of the child's stdout, empty when none came within `limit`.
  std::string Line(milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::size_t eol = seen_.find('\n');
      if (eol != std::string::npos) {
        std::string line = seen_.substr(0, eol);
        seen_.erase(0, eol + 1);
        return line;
      }
      pollfd p{stdout_, POLLIN, 0};
      long left = static_cast<long>(
          std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return "";
      char buffer[256];
      ssize_t n = ::read(stdout_, buffer, sizeof buffer);
      if (n <= 0) return "";
      seen_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Writes `text` to the child's stdin.
  bool Write(const std::string& text) {
    return ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // Closes the child's stdin, which asks it to stop.
  void Stop() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void Kill() {
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
  }
  // Still running: not exited, not killed.
  bool Alive() {
    if (reaped_ || pid_ <= 0) return false;
    if (::waitpid(pid_, &status_, WNOHANG) != pid_) return true;
    reaped_ = true;
    return false;
  }
  // True when the child ended within `limit`; its wait status is then in status().
  bool Reap(milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (Alive()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }
  int status() const { return status_; }
  std::string Ending() const {
    if (WIFEXITED(status_)) return "exit status " + std::to_string(WEXITSTATUS(status_));
    if (WIFSIGNALED(status_)) return std::string("signal ") + ::strsignal(WTERMSIG(status_));
    return "still running";
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdout_ = -1, stdin_ = -1, status_ = 0;
  std::string seen_;
};

}  // namespace testkit

#endif
