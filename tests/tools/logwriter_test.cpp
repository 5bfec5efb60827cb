// The server's log writer against real pipes: read, left unread, and closed.
#include "logwriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using diagd::LogWriter;

// A pipe whose read end a thread empties into `text` once Start is called; Stop waits until
// nothing came for `quiet`.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
    if (reader_.joinable()) reader_.join();
  }
  int WriteEnd() const { return fds_[1]; }
  void CloseWriteEnd() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  void CloseReadEnd() {
    ::close(fds_[0]);
    fds_[0] = -1;
  }
  // Reads until the writing end is closed.
  void Start() {
    reader_ = std::thread([this] {
      char chunk[4096];
      for (ssize_t n; (n = ::read(fds_[0], chunk, sizeof chunk)) > 0;) {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(chunk, static_cast<std::size_t>(n));
        last_ = std::chrono::steady_clock::now();
      }
    });
  }
  // Waits until nothing has come for `quiet`.
  void Quiet(std::chrono::milliseconds quiet) {
    for (;;) {
      std::this_thread::sleep_for(quiet / 4);
      std::lock_guard<std::mutex> lock(mutex_);
      if (std::chrono::steady_clock::now() - last_ > quiet) return;
    }
  }
  // Everything read, once the writing end is closed.
  std::vector<std::string> Lines() {
    CloseWriteEnd();
    reader_.join();
    std::vector<std::string> lines;
    std::istringstream in(text_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::mutex mutex_;
  std::string text_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

TEST(LogWriter, LinesFromSeveralThreadsComeOutWholeInTheirOrderAndFinishWaitsForThem) {
  Pipe pipe;
  pipe.Start();
  LogWriter log(pipe.WriteEnd(), 1 << 20);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < 2000; ++i) log.Line("t" + std::to_string(t) + " " + std::to_string(i));
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_TRUE(log.Finish(5000ms));
  log.Line("after the end");  // dropped

  std::vector<int> next(4, 0);
  const std::vector<std::string> lines = pipe.Lines();
  for (const std::string& line : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < 4) << line;
    EXPECT_EQ(i, next[t]++) << line;
  }
  EXPECT_EQ(next, (std::vector<int>{2000, 2000, 2000, 2000}));
}

TEST(LogWriter, AnOutputNobodyReadsHoldsUpNoLineAndTheDroppedOnesAreCounted) {
  Pipe pipe;
  LogWriter log(pipe.WriteEnd(), 4096, [](const std::string& line) { return "> " + line; });
  const auto before = std::chrono::steady_clock::now();
  constexpr int kLines = 100000;  // far more than the pipe and the backlog hold
  for (int i = 0; i < kLines; ++i) log.Line("line " + std::to_string(i));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);

  // Read at last: what waited comes out in order, and wherever lines were dropped (also while
  // the writer merely lagged) the next line kept is preceded by one saying how many.
  pipe.Start();
  pipe.Quiet(200ms);
  log.Line("line " + std::to_string(kLines));
  EXPECT_TRUE(log.Finish(5000ms));
  int expected = 0, gaps = 0;
  long long pending = 0;  // dropped, as said by the last notice
  for (const std::string& line : pipe.Lines()) {
    int n = -1;
    if (std::sscanf(line.c_str(), "> line %d", &n) == 1) {
      EXPECT_EQ(n, expected + pending) << "a gap without a notice, or one miscounted";
      expected = n + 1;
      pending = 0;
      continue;
    }
    ASSERT_EQ(std::sscanf(line.c_str(), "> %lld log lines dropped: the log's output was not read",
                          &pending), 1) << line;
    EXPECT_GT(pending, 0);
    ++gaps;
  }
  EXPECT_EQ(expected, kLines + 1);
  EXPECT_GE(gaps, 1);
}

// A line of megabytes (a call with a name that long) is cut, not dropped: the log still has one
// line for it, and no notice blames the reader.
TEST(LogWriter, ALineOfMegabytesIsCutSayingHowMuch) {
  Pipe pipe;
  pipe.Start();
  LogWriter log(pipe.WriteEnd(), 1 << 20);
  log.Line("before");
  log.Line("call " + std::string(3 << 20, 'x'));
  // An é across the cut: the line ends before it.
  log.Line(std::string(LogWriter::kLongestLine - 1, 'a') + "\xc3\xa9" + "rest");
  log.Line("after");
  EXPECT_TRUE(log.Finish(5000ms));
  const std::vector<std::string> lines = pipe.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "before");
  EXPECT_EQ(lines[1], "call " + std::string(LogWriter::kLongestLine - 5, 'x') + " ... (" +
                          std::to_string((3 << 20) - (LogWriter::kLongestLine - 5)) +
                          " more bytes)");
  EXPECT_EQ(lines[2], std::string(LogWriter::kLongestLine - 1, 'a') + " ... (6 more bytes)");
  EXPECT_EQ(lines[3], "after");
}

TEST(LogWriter, AReaderThatIsGoneEndsTheWritingQuietly) {
  Pipe pipe;
  pipe.CloseReadEnd();
  LogWriter log(pipe.WriteEnd(), 4096);
  log.Line("nobody reads this");
  EXPECT_FALSE(log.Finish(5000ms));
  log.Line("nor this");
}

}  // namespace
