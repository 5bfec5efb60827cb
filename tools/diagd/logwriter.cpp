/*
 * Queues log lines in memory and writes them to a descriptor from one detached thread. Line
 * formats on the caller's thread and queues under the mutex; Run takes the whole queue as one
 * batch, writes it unlocked, then wakes Finish. The queue, counters and flags sit in a State owned
 * jointly by the LogWriter and the thread, so the thread can outlive the writer.
 */
#include "logwriter.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <pthread.h>
#include <unistd.h>

namespace diagd {

struct LogWriter::State {
  const int fd;
  const std::size_t limit;
  const Format format;
  std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  std::deque<std::string> lines;
  // Includes the batch being written until its write ends, so a stuck write still uses up the
  // limit.
  std::size_t bytes = 0;    // in `lines`
  std::size_t dropped = 0;  // since the last line that found room
  bool writing = false;
  bool broken = false;
  bool finishing = false;

  State(int out, std::size_t most, Format how) : fd(out), limit(most), format(std::move(how)) {}

  std::string Formatted(const std::string& line) const {
    return (format ? format(line) : line) + "\n";
  }

  bool WriteAll(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  void Run() {
    // A reader that went away is a write error here, not a signal for the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return finishing || !lines.empty(); });
      // Lines queued before finishing are still written: the thread ends only on an empty queue.
      if (lines.empty()) return;
      std::string text;
      for (const std::string& line : lines) text += line;
      lines.clear();
      writing = true;
      lock.unlock();
      // Only this thread sets broken, so it reads it unlocked; later batches are then discarded
      // unwritten.
      const bool written = broken || WriteAll(text);
      lock.lock();
      bytes -= text.size();
      writing = false;
      if (!written) broken = true;
      changed.notify_all();
    }
  }
};

LogWriter::LogWriter(int fd, std::size_t limit, Format format)
    : state_(std::make_shared<State>(fd, limit, std::move(format))) {
  std::thread([state = state_] { state->Run(); }).detach();
}

LogWriter::~LogWriter() {
  Finish(std::chrono::milliseconds(0));
}

void LogWriter::Line(const std::string& line) {
  State& s = *state_;
  std::string text;
  if (line.size() <= kLongestLine) {
    text = s.Formatted(line);
  } else {
    // If a three-byte character starts at 65535, line[65536] is a continuation byte, so cut steps
    // back to 65535.
    std::size_t cut = kLongestLine;
    // Whole characters: not inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    text = s.Formatted(line.substr(0, cut) + " ... (" + std::to_string(line.size() - cut) +
                       " more bytes)");
  }
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.broken || s.finishing) return;
    // With a limit of 100 and 90 bytes held, 10 more fit and 11 are dropped; the notice's own size
    // is not checked.
    if (s.bytes + text.size() > s.limit) {
      ++s.dropped;
      return;
    }
    if (s.dropped > 0) {
      std::string notice = s.Formatted(std::to_string(s.dropped) +
                                       " log lines dropped: the log's output was not read");
      s.bytes += notice.size();
      s.lines.push_back(std::move(notice));
      s.dropped = 0;
    }
    s.bytes += text.size();
    s.lines.push_back(std::move(text));
  }
  s.changed.notify_all();
}

bool LogWriter::Finish(std::chrono::milliseconds linger) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  s.finishing = true;
  s.changed.notify_all();
  // Run empties the queue before writing, so writing must be checked too.
  const bool drained =
      s.changed.wait_for(lock, linger, [&s] { return s.lines.empty() && !s.writing; });
  return drained && !s.broken;
}

}  // namespace diagd
