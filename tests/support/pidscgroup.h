// A pids cgroup of the test's own, to bound the threads and processes of a child: the child
// moves itself in before it execs (cgroup.procs), and the test sets pids.max.
#ifndef VORLU_TESTS_PIDSCGROUP_H
#define VORLU_TESTS_PIDSCGROUP_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace testsupport {

// A pids cgroup (v1 or v2) named `prefix`-PID-N, removed when the object goes (a process still in
// it then moves to the parent); empty Path() when none can be made here (not root, or no
// writable hierarchy).
class PidsCgroup {
 public:
  explicit PidsCgroup(const std::string& prefix) {
    static std::atomic<int> made{0};
    const std::string leaf =
        prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
    for (const char* root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
      std::string path = std::string(root) + "/" + leaf;
      if (::mkdir(path.c_str(), 0755) != 0) continue;
      if (::access((path + "/pids.max").c_str(), W_OK) == 0) {
        path_ = path;
        parentProcs_ = std::string(root) + "/cgroup.procs";
        return;
      }
      ::rmdir(path.c_str());
    }
  }
  ~PidsCgroup() {
    if (path_.empty()) return;
    // Its tasks must be gone first: a reaped child's last threads may still be on their way out.
    // A child still running (a test that failed before it stopped it) moves to the parent.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (::rmdir(path_.c_str()) != 0 && errno == EBUSY &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (std::chrono::steady_clock::now() + std::chrono::seconds(2) < until) continue;
      std::ifstream procs(Procs());
      for (std::string pid; procs >> pid;) std::ofstream(parentProcs_) << pid << std::endl;
    }
  }
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;

  const std::string& Path() const { return path_; }
  std::string Procs() const { return path_ + "/cgroup.procs"; }
  bool SetMax(const std::string& value) {
    std::ofstream out(path_ + "/pids.max");
    out << value << std::endl;
    return static_cast<bool>(out);
  }
  // A number in one of its files, or the one after `key` there; -1 when none.
  long Read(const std::string& file, const std::string& key = "") const {
    std::ifstream in(path_ + "/" + file);
    std::string word;
    long value = -1;
    if (key.empty()) return (in >> value) ? value : -1;
    while (in >> word >> value) {
      if (word == key) return value;
    }
    return -1;
  }

 private:
  std::string path_;
  std::string parentProcs_;
};

// In a child between fork and exec: moves the calling process into the cgroup whose
// cgroup.procs is `procs`. Only system calls, so that it is safe there. False when it cannot.
inline bool EnterCgroup(const char* procs) {
  const int fd = ::open(procs, O_WRONLY | O_CLOEXEC);
  const bool entered = fd >= 0 && ::write(fd, "0", 1) == 1;  // "0": the writing process
  if (fd >= 0) ::close(fd);
  return entered;
}

}  // namespace testsupport

#endif
