// Small helpers shared by vorlu-diagd and vorlu-diag.
#ifndef VORLU_TOOLS_COMMON_TOOLSUPPORT_H
#define VORLU_TOOLS_COMMON_TOOLSUPPORT_H

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <narvo/location.h>

namespace toolsupport {

// SIGINT and SIGTERM, the signals that stop a tool.
inline sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

// Blocks the stop signals in the calling thread, and so in every thread started after it (the
// runtime's too), so that one thread can take them with sigwait; ignores SIGPIPE.
inline sigset_t BlockStopSignals() {
  sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return signals;
}

// The name the diagnostics server registers under.
constexpr const char* kServerName = "VORLU";

// The socket of the diagnostics server, as the runtime works it out now.
inline std::string ServerSocket() {
  return zelk::proglibs::narvo::ServerSocketPath(kServerName);
}

// "14:03:07.250", local time.
inline std::string ClockTime() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long millis = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
      1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min,
                local.tm_sec, millis);
  return text;
}

// "2026-12-22T14:03:07.250Z", UTC.
inline std::string UtcTime() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long millis = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
      1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

// The text with line ends and other control bytes written as escapes, so that text from a peer
// stays on one line and cannot drive the terminal.
inline std::string OneLine(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace toolsupport

#endif
