// Figures of the calling process, for growth checks and benchmarks (Linux /proc and glibc).
#ifndef VORLU_TESTS_PROCSTATS_H
#define VORLU_TESTS_PROCSTATS_H

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace testsupport {

// Bytes of heap in use (small blocks and mapped ones).
inline long HeapInUse() {
  struct mallinfo2 info = mallinfo2();
  return static_cast<long>(info.uordblks + info.hblkhd);
}

// Entries of a /proc/self directory that `keep` takes (given the entry's name), "." and ".."
// not counted.
template <typename Keep>
long CountEntries(const char* path, Keep keep) {
  long n = 0;
  if (DIR* dir = opendir(path)) {
    while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.' && keep(entry->d_name);
    closedir(dir);
  }
  return n;
}

inline long CountEntries(const char* path) {
  return CountEntries(path, [](const char*) { return true; });
}

inline long ThreadCount() { return CountEntries("/proc/self/task"); }

// Open descriptors, not counting the one that lists them.
inline long OpenFds() { return CountEntries("/proc/self/fd") - 1; }

// Open descriptors that the runtime's threads own: each thread that has waited keeps a wake-up
// eventfd, and one that has slept on a socket an epoll set of its own; the loop's own eventfds
// and epoll sets count here too.
inline long ThreadFds() {
  return CountEntries("/proc/self/fd", [](const char* name) {
    char target[64];
    const std::string link = std::string("/proc/self/fd/") + name;
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) return false;
    const std::string kind(target, static_cast<std::size_t>(length));
    return kind == "anon_inode:[eventfd]" || kind == "anon_inode:[eventpoll]";
  });
}

// Open sockets of any kind.
inline long OpenSockets() {
  return CountEntries("/proc/self/fd", [](const char* name) {
    char target[64];
    const std::string link = std::string("/proc/self/fd/") + name;
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    return length > 7 && std::string(target, 7) == "socket:";
  });
}

inline long RssKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace testsupport

#endif
