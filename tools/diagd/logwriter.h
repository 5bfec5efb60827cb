// The log of vorlu-diagd: whole lines written to a descriptor by a thread of their own, so that
// an output nobody reads (a full pipe, a terminal stopped with Ctrl-S) never holds up a call.
//
// Each line goes out as `format` makes it (a time in front, say) when Line is called. Line may be
// called from any thread, the runtime's too, and never waits on the output: at most `limit`
// bytes of lines wait; lines past that are dropped and counted, and the next line that finds
// room is preceded by one saying how many were dropped. A line longer than kLongestLine is cut
// there, saying how many bytes were left out, so that a call of megabytes still has its line.
// After a write error (the reader gone) lines are dropped silently. Finish waits at most
// `linger` for the waiting lines to be written.
// Locks: one, taken alone and never held while writing.
#ifndef VORLU_TOOLS_DIAGD_LOGWRITER_H
#define VORLU_TOOLS_DIAGD_LOGWRITER_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace diagd {

class LogWriter {
 public:
  static constexpr std::size_t kLongestLine = 64 * 1024;
  using Format = std::function<std::string(const std::string& line)>;
  LogWriter(int fd, std::size_t limit, Format format = nullptr);
  // Finish(0): no more lines, and nothing waited for.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues `line` and a line feed.
  void Line(const std::string& line);
  // No more lines; true when every line was written within `linger`. A thread still writing
  // then is left to end on its own.
  bool Finish(std::chrono::milliseconds linger);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace diagd

#endif
