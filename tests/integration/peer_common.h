// What the integration peers and tests share: a text form of every argument that shows each byte,
// the values the server reports through the observer, and a line-per-write log file.
#ifndef VORLU_TESTS_INTEGRATION_PEER_COMMON_H
#define VORLU_TESTS_INTEGRATION_PEER_COMMON_H

#include <vorlu/vorlu.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace itpeer {

using namespace zelk::iface::Vorlu;

// Strings as hex between brackets, so zero bytes and any other byte survive a text line.
inline std::string D(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out = "[";
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out + "]";
}
inline std::string D(const char* s) { return D(std::string(s)); }
inline std::string D(bool b) { return b ? "true" : "false"; }
inline std::string D(int i) { return std::to_string(i); }
inline std::string D(StartTestResult e) { return "r" + std::to_string(static_cast<int>(e)); }
inline std::string D(TestEndedReason e) { return "e" + std::to_string(static_cast<int>(e)); }
inline std::string D(const TestValue& v) {
  return "tv(" + std::to_string(static_cast<int>(v.getType())) + "," +
         (v.hasStringValue() ? D(v.getStringValue()) : std::string("-")) + "," +
         (v.hasIntValue() ? std::to_string(v.getIntValue()) : std::string("-")) + ")";
}
inline std::string D(const MediaId& m) {
  return "media(" + D(m.getName()) + "," + D(m.getType()) + "," + D(m.getIsTab()) + "," +
         D(m.getIsInsert()) + "," + D(m.getWidth()) + "," + D(m.getLength()) + "," +
         D(m.getWeight()) + "," + D(m.getColorName()) + "," + D(m.getPunchCount()) + "," +
         D(m.getCycleLength()) + ")";
}

// "method arg arg ...", each argument in its text form above.
template <typename... Args>
std::string Line(const std::string& method, const Args&... args) {
  std::string out = method;
  ((out += " " + D(args)), ...);
  return out;
}

// Appends whole lines with one write each, so lines of several threads and processes never mix.
class Log {
 public:
  explicit Log(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}
  ~Log() {
    if (fd_ >= 0) ::close(fd_);
  }
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  void Write(const std::string& line) const {
    std::string whole = line + "\n";
    ssize_t written = ::write(fd_, whole.data(), whole.size());
    (void)written;
  }

 private:
  int fd_;
};

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline long ThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

// The values that cross the wire in the tests: zero bytes, absent and present parts, negative
// and extreme numbers, enumerators out of range.
inline const std::string& ZeroBytes() {
  static const std::string s("a\0b\0\0c", 6);
  return s;
}
inline std::string AllBytes() {
  std::string s;
  for (int c = 0; c < 256; ++c) s += static_cast<char>(c);
  return s;
}
inline std::vector<TestValue> Values() {
  return {
      TestValue(),
      TestValue(TESTVALUETYPE_INT_TYPE, std::nullopt, INT_MIN),
      TestValue(TESTVALUETYPE_INT_TYPE, std::nullopt, -1),
      TestValue(TESTVALUETYPE_STRING_TYPE, ZeroBytes(), std::nullopt),
      TestValue(TESTVALUETYPE_STRING_TYPE, std::string(), INT_MAX),
      TestValue(static_cast<TestValueType>(77), AllBytes(), 0),
  };
}
inline std::vector<MediaId> Medias() {
  return {
      MediaId(),
      MediaId(ZeroBytes(), "A4", true, false, -1, INT_MIN, -297, "\xff" "red", INT_MAX, -7),
      MediaId("", "", false, true, 210, 297, 80, std::string("\0", 1), 0, INT_MIN),
  };
}

// What the server sends through the observer when a client starts the test "report": every
// observer method once, with values from the tables above, in this order.
struct Report {
  std::string group = ZeroBytes();
  std::string name = "report";
};
inline std::vector<std::string> ExpectedReport() {
  Report r;
  std::vector<TestValue> v = Values();
  return {
      Line("testStartResult", r.group, r.name, STARTTESTRESULT_TEST_NOT_IMPLEMENTED),
      Line("testStartResult", r.group, r.name, static_cast<StartTestResult>(-5)),
      Line("testStarted", r.group, r.name),
      Line("testMessage", r.group, r.name, AllBytes()),
      Line("testValueChanged", r.group, r.name, ZeroBytes(), v[1]),
      Line("testValueChanged", r.group, r.name, std::string(), v[5]),
      Line("testStopped", r.group, r.name),
      Line("testValueRequested", r.group, r.name, "level", v[3]),
      Line("testValueRequested", r.group, r.name, "", v[0]),
      Line("testEnded", r.group, r.name, TESTENDEDREASON_RESTART_TEST),
      Line("testEnded", r.group, r.name, static_cast<TestEndedReason>(INT_MAX)),
  };
}
inline void SendReport(IDiagnosticsObserver& o) {
  Report r;
  std::vector<TestValue> v = Values();
  o.testStartResult(r.group, r.name, STARTTESTRESULT_TEST_NOT_IMPLEMENTED);
  o.testStartResult(r.group, r.name, static_cast<StartTestResult>(-5));
  o.testStarted(r.group, r.name);
  o.testMessage(r.group, r.name, AllBytes());
  o.testValueChanged(r.group, r.name, ZeroBytes(), v[1]);
  o.testValueChanged(r.group, r.name, std::string(), v[5]);
  o.testStopped(r.group, r.name);
  o.testValueRequested(r.group, r.name, "level", v[3]);
  o.testValueRequested(r.group, r.name, "", v[0]);
  o.testEnded(r.group, r.name, TESTENDEDREASON_RESTART_TEST);
  o.testEnded(r.group, r.name, static_cast<TestEndedReason>(INT_MAX));
}

}  // namespace itpeer

#endif
