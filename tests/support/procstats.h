// Figures of the calling process, for growth checks and benchmarks (Linux /proc and glibc).
#ifndef VORLU_TESTS_PROCSTATS_H
#define VORLU_TESTS_PROCSTATS_H

#include <dirent.h>
#include <malloc.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace testsupport {

// Bytes of heap in use (small blocks and mapped ones).
inline long HeapInUse() {
  struct mallinfo2 info = mallinfo2();
  return static_cast<long>(info.uordblks + info.hblkhd);
}

// Entries of a /proc/self directory, "." and ".." not counted.
inline long CountEntries(const char* path) {
  long n = 0;
  if (DIR* dir = opendir(path)) {
    while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

inline long ThreadCount() { return CountEntries("/proc/self/task"); }

// Open descriptors, not counting the one that lists them.
inline long OpenFds() { return CountEntries("/proc/self/fd") - 1; }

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
