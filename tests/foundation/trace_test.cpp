// The trace library: line format, escaping, environment settings, the sink, the abort switch and
// whole lines under concurrent writers.
#include <kep/sink.h>
#include <kep/trace.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// 2026-12-22T14:00:00.123456Z
constexpr long long kDecember22 = 1797948000LL * 1000000 + 123456;

// Fills a record by hand, so that FormatLine can be tested with a chosen time and process id and
// without the logging calls.
kep::Record MakeRecord(bool fatal, int errorNumber, std::string file, int line,
                       std::string function, std::string component, std::string message) {
  kep::Record r;
  r.fatal = fatal;
  r.errorNumber = errorNumber;
  r.file = std::move(file);
  r.line = line;
  r.function = std::move(function);
  r.component = std::move(component);
  r.message = std::move(message);
  return r;
}

std::string ReadFile(const std::string& path) {
  // Binary mode keeps the bytes as written. A file that cannot be opened yields an empty string,
  // the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Line feeds are dropped from the results. A final line feed adds no empty line, and empty text
// gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));  // unterminated: a torn last line
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Walks a pattern in which d stands for a digit and other characters for themselves. `sizeof`
// counts the terminating zero, hence the minus one, which leaves 27 characters. Just the shape is
// tested, so 99 would pass as a month.
bool IsTimestamp(const std::string& s) {
  static const char shape[] = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  if (s.size() != sizeof shape - 1) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return false;
  }
  return true;
}

// Waits a bounded time for a child; one that overruns is killed. Always reaps it.
std::optional<int> WaitChild(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60)) {
  // The steady clock keeps the limit unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // WNOHANG returns 0 at once while the child still runs, so the loop can keep an eye on the
    // deadline.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    // An error, such as a pid that is not a child of this process, gives the same empty result as
    // an overrun.
    if (r < 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  // The status of the killed child is dropped, so the caller sees an overrun and not a death by
  // signal.
  return std::nullopt;
}

// Keeps the KEP_* variables and TZ as they were, gives each test a fresh directory, and makes
// the library read its settings afresh before and after the test.
class TraceEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      // The text is copied on the next line, because the pointer from getenv may not stay valid
      // once the environment changes.
      const char* value = std::getenv(name);
      // An unset variable is kept apart from one set to an empty text, so TearDown can restore
      // either state.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
    // mkdtemp replaces the six X characters in place, so this must be a writable array.
    char pattern[] = "/tmp/kep-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // A sink left in place would take the records this test expects to find as lines.
    kep::SetSink(nullptr);
    kep::ReloadEnvironment();
  }
  void TearDown() override {
    // Sinks set by the tests capture local variables by reference, and those are gone by now, so
    // the sink is removed before anything else happens.
    kep::SetSink(nullptr);
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    ::tzset();
    // Comes after the variables are restored, so the next read finds the outer settings and not a
    // file in the directory about to be removed.
    kep::ReloadEnvironment();
    std::string rm = "rm -rf '" + dir_ + "'";
    if (std::system(rm.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir_;
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Sends the output to a new file in the test's directory and returns its path.
  std::string UseFile(const std::string& name = "trace.log") {
    std::string path = Path(name);
    ::setenv("KEP_TRACE_FILE", path.c_str(), 1);
    // Settings that were already read stay in force until a reload, so setting the variable alone
    // might change nothing.
    kep::ReloadEnvironment();
    return path;
  }

  // SetUp clears these and TearDown puts them back; a test that changes another variable needs it
  // added here.
  static constexpr const char* kNames[] = {"KEP_TRACE_LEVEL", "KEP_TRACE_FILE", "KEP_FATAL_ABORT",
                                           "TZ"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
  std::string dir_;
};

// --- Line format ---

TEST(TraceFormat, TraceAndFatalLines) {
  // Times count microseconds from 1970 in UTC: 951868799 seconds and 7 microseconds give
  // 2000-02-29T23:59:59.000007Z. Fatal lines carry the error number in addition. Empty texts keep
  // their separators, which is why two blanks follow the -3 in the last row.
  struct Case {
    kep::Record record;
    long long micros;
    long pid;
    std::string line;
  } cases[] = {
      {MakeRecord(false, 0, "src/vorluconnector.cpp", 123,
                  "zelk::iface::Vorlu::IDiagnosticsManagement::Connect", "VORLU", ""),
       kDecember22, 4242,
       "2026-12-22T14:00:00.123456Z 4242 TRACE VORLU src/vorluconnector.cpp:123 "
       "zelk::iface::Vorlu::IDiagnosticsManagement::Connect: "},
      {MakeRecord(true, 11504, "src/vorlustructimpl.cpp", 80,
                  "zelk::iface::Vorlu::TestValue::getIntValue", "VORLU", "Optional not assigned"),
       kDecember22, 7,
       "2026-12-22T14:00:00.123456Z 7 FATAL 11504 VORLU src/vorlustructimpl.cpp:80 "
       "zelk::iface::Vorlu::TestValue::getIntValue: Optional not assigned"},
      // Microseconds keep their leading zeros; a leap day is a real date.
      {MakeRecord(false, 0, "a.cpp", 1, "f", "C", "m"), 951868799LL * 1000000 + 7, 1,
       "2000-02-29T23:59:59.000007Z 1 TRACE C a.cpp:1 f: m"},
      {MakeRecord(true, -3, "/abs/path/b.cpp", 0, "", "", "x"), 0, 99999,
       "1970-01-01T00:00:00.000000Z 99999 FATAL -3  /abs/path/b.cpp:0 : x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kep::FormatLine(c.record, c.micros, c.pid), c.line);
  }
}

TEST(TraceFormat, MessageEscaping) {
  // A backslash is doubled, line feed and carriage return have short forms, and other bytes below
  // 0x20 become a backslash, x and two lower-case hex digits. Doubling the backslash keeps a typed
  // backslash and n distinct from a real line feed.
  struct Case {
    std::string message;
    std::string written;
  } cases[] = {
      {"a\\b", "a\\\\b"},
      {"one\ntwo", "one\\ntwo"},
      {"cr\r", "cr\\r"},
      {"\r\n", "\\r\\n"},
      {"tab\there", "tab\\x09here"},
      {"\x01", "\\x01"},
      {"\x1f", "\\x1f"},
      {"\x1b[0m", "\\x1b[0m"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\\n", "\\\\n"},
      // Bytes from 0x20 up are written as they are, including DEL and UTF-8.
      {" ~\x7f", " ~\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"100% %s %n", "100% %s %n"},
  };
  // Time 0 and process id 1 give a constant prefix, so the rows differ in their message alone.
  const std::string prefix = "1970-01-01T00:00:00.000000Z 1 TRACE C f.cpp:2 fn: ";
  for (const Case& c : cases) {
    EXPECT_EQ(kep::FormatLine(MakeRecord(false, 0, "f.cpp", 2, "fn", "C", c.message), 0, 1),
              prefix + c.written)
        << "message of " << c.message.size() << " bytes";
  }
}

// --- Environment ---

TEST_F(TraceEnv, LevelGating) {
  // `level` is the highest one enabled. The text has to be a number as a whole: 2abc counts as 0,
  // not as 2.
  struct Case {
    std::optional<std::string> value;
    int level;  // what the value counts as
  } cases[] = {
      {std::nullopt, 0}, {"", 0}, {"0", 0},     {"2", 2},  {"10", 10},
      {"-1", -1},        {"abc", 0}, {"2abc", 0}, {"x2", 0},
  };
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("KEP_TRACE_LEVEL", c.value->c_str(), 1);
    } else {
      ::unsetenv("KEP_TRACE_LEVEL");
    }
    kep::ReloadEnvironment();
    // The range runs past both ends of the table's levels, so each threshold is seen from both
    // sides. With -1, level 0 is off while -1 and -2 are on.
    for (int level = -2; level <= 12; ++level) {
      EXPECT_EQ(trace_enabled(level) != 0, level <= c.level)
          << "KEP_TRACE_LEVEL=" << c.value.value_or("(unset)") << " level " << level;
    }
  }
}

TEST_F(TraceEnv, SettingsAreReadAtFirstUseAndKept) {
  kep::ReloadEnvironment();
  // Set after the reload: still seen, because nothing has been read yet.
  ::setenv("KEP_TRACE_LEVEL", "2", 1);
  // This first query is the moment at which the settings are read.
  EXPECT_NE(trace_enabled(2), 0);
  // Changing the environment later has no effect until the settings are read again.
  ::setenv("KEP_TRACE_LEVEL", "0", 1);
  EXPECT_NE(trace_enabled(2), 0);
  kep::ReloadEnvironment();
  EXPECT_EQ(trace_enabled(2), 0);
}

TEST_F(TraceEnv, FileReceivesOneLinePerRecordAppended) {
  std::string path = Path("trace.log");
  {
    std::ofstream old(path);
    // This line must survive, which shows that the file is opened for appending and not truncated.
    old << "earlier line\n";
  }
  kep::ReloadEnvironment();
  ::setenv("KEP_TRACE_FILE", path.c_str(), 1);  // read at the first line, not at the reload
  // A zone far from UTC shows a timestamp taken in local time.
  ::setenv("TZ", "XYZ+5", 1);
  ::tzset();

  // Clock readings before and after the calls give the window in which both timestamps must fall.
  std::time_t before = std::time(nullptr);
  kep_trc_log("src/vorluconnector.cpp", 141, "zelk::iface::Vorlu::IDiagnosticsManagement::Connect",
              "VORLU", kep_trc_msg(""));
  // The argument holds a real line feed. If it were written as it is, the file would split into
  // four lines instead of three.
  kep_sds_log("src/vorlu_tostring.cpp", 201, "zelk::iface::Vorlu::FromString", "VORLU",
              kep_sds_fatal(1, 11504, "Value is not a StartTestResult: %s", "two\nlines"));
  std::time_t after = std::time(nullptr);

  std::vector<std::string> lines = SplitLines(ReadFile(path));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier line");
  const std::string pid = std::to_string(::getpid());
  const std::string expected[] = {
      " " + pid +
          " TRACE VORLU src/vorluconnector.cpp:141 "
          "zelk::iface::Vorlu::IDiagnosticsManagement::Connect: ",
      " " + pid +
          " FATAL 11504 VORLU src/vorlu_tostring.cpp:201 zelk::iface::Vorlu::FromString: "
          "Value is not a StartTestResult: two\\nlines",
  };
  for (int i = 0; i < 2; ++i) {
    // Skips the line that stood in the file beforehand.
    const std::string& line = lines[static_cast<std::size_t>(i) + 1];
    ASSERT_GT(line.size(), 27u);
    // The timestamp takes the first 27 characters; the rest starts with the blank before the
    // process id.
    std::string stamp = line.substr(0, 27);
    EXPECT_TRUE(IsTimestamp(stamp)) << line;
    EXPECT_EQ(line.substr(27), expected[i]);
    std::tm tm{};
    // Parsing stops after the seconds and leaves the fraction and the Z unread. timegm then takes
    // the fields as UTC, so a stamp in the local zone set above would be five hours off and miss
    // the window.
    ASSERT_NE(::strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
    std::time_t at = ::timegm(&tm);
    // A second of slack on each side allows for the clock readings being whole seconds.
    EXPECT_GE(at, before - 1) << stamp;
    EXPECT_LE(at, after + 1) << stamp;
  }
}

TEST_F(TraceEnv, StandardErrorWhenNoFileIsSet) {
  std::string path = Path("stderr.log");
  // Redirecting the descriptor itself catches output whether it goes through stdio or straight to
  // descriptor 2.
  int capture = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(capture, 0);
  // Text still buffered from earlier must go out now, or it could end up in the capture file.
  std::fflush(stderr);
  // The duplicate keeps the real standard error open, so it can be put back after the log call.
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(capture, STDERR_FILENO);
  ::close(capture);
  kep::ReloadEnvironment();
  kep_sds_log("u.cpp", 5, "g", "VORLU", kep_sds_fatal(1, 11504, "%s", "to stderr"));
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  std::vector<std::string> lines = SplitLines(ReadFile(path));
  ASSERT_EQ(lines.size(), 1u);
  const std::string tail =
      " " + std::to_string(::getpid()) + " FATAL 11504 VORLU u.cpp:5 g: to stderr";
  // A shorter line would make the unsigned subtraction below wrap and substr throw.
  ASSERT_GT(lines[0].size(), tail.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
}

// A file that cannot be opened at the first line (here its directory is not there yet; a process
// out of descriptors is the same) takes the lines once it can be.
TEST_F(TraceEnv, AFileThatCouldNotBeOpenedIsTriedAgainAtEachLine) {
  // The directory is left uncreated for now, so opening the file inside it has to fail.
  const std::string dir = Path("later");
  const std::string path = dir + "/trace.log";
  ::setenv("KEP_TRACE_FILE", path.c_str(), 1);
  kep::ReloadEnvironment();
  testing::internal::CaptureStderr();
  kep_trc_log("a.cpp", 1, "f", "VORLU", kep_trc_msg("before"));
  const std::string toStderr = testing::internal::GetCapturedStderr();
  // While the file cannot be opened, the line goes to standard error instead of being lost.
  EXPECT_NE(toStderr.find(" VORLU a.cpp:1 f: before\n"), std::string::npos) << toStderr;

  // Creating the directory is the one change made. No reload follows, so the next log call has to
  // try the open again by itself.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  testing::internal::CaptureStderr();
  kep_trc_log("a.cpp", 2, "f", "VORLU", kep_trc_msg("after"));
  kep_trc_log("a.cpp", 3, "f", "VORLU", kep_trc_msg("again"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const std::vector<std::string> lines = SplitLines(ReadFile(path));
  // The line already sent to standard error is not repeated in the file, hence two lines and not
  // three.
  ASSERT_EQ(lines.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string tail = i == 0 ? " VORLU a.cpp:2 f: after" : " VORLU a.cpp:3 f: again";
    ASSERT_GT(lines[i].size(), tail.size());
    EXPECT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail);
  }
}

// --- Messages ---

TEST_F(TraceEnv, FatalFormatsPrintfStyleAndTraceCopiesText) {
  testing::internal::CaptureStderr();  // nothing may leak while the sink is set
  std::vector<kep::Record> got;
  kep::SetSink([&](const kep::Record& r) { got.push_back(r); });

  // Far longer than a typical fixed buffer, so truncation while formatting would show.
  std::string longText(100000, 'q');
  // `%05.1f` pads 2.5 with zeros to five characters, 002.5, and the doubled percent sign yields
  // one.
  kep_sds_log("f.cpp", 1, "f", "C", kep_sds_fatal(1, 5, "%s has %d items (%05.1f%%)", "box", -3, 2.5));
  kep_sds_log("f.cpp", 2, "f", "C", kep_sds_fatal(1, 5, "%s", longText.c_str()));
  kep_sds_log("f.cpp", 3, "f", "C", kep_sds_fatal(1, 5, "%s", ""));
  kep_trc_log("f.cpp", 4, "f", "C", kep_trc_msg("100% %s kept as it is"));

  // The text is taken when the message call returns, not at the log call.
  char buffer[] = "first";
  kep_record* trace = kep_trc_msg(buffer);
  kep_record* fatal = kep_sds_fatal(1, 5, "<%s>", buffer);
  // Both words have five letters, so the new text fits the array.
  std::strcpy(buffer, "later");
  kep_trc_log("f.cpp", 5, "f", "C", trace);
  kep_sds_log("f.cpp", 6, "f", "C", fatal);

  // A null handle is ignored.
  kep_trc_log("f.cpp", 7, "f", "C", nullptr);
  kep_sds_log("f.cpp", 8, "f", "C", nullptr);
  kep::SetSink(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Eight log calls were made, and the two with a null handle leave no record.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].message, "box has -3 items (002.5%)");
  EXPECT_EQ(got[1].message, longText);
  EXPECT_EQ(got[2].message, "");
  EXPECT_EQ(got[3].message, "100% %s kept as it is");
  EXPECT_EQ(got[4].message, "first");
  EXPECT_EQ(got[5].message, "<first>");
  // The calls passed their own position as the line number, so this also proves that the records
  // arrived in order.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].line, static_cast<int>(i) + 1);
}

// A line that cannot be made (here its sink throws, as where memory runs out) is lost; the
// caller, which may be C, goes on, and so do later lines.
TEST_F(TraceEnv, ALineThatCannotBeMadeIsLostAndTheCallerGoesOn) {
  int calls = 0;
  kep::SetSink([&](const kep::Record&) {
    ++calls;
    throw std::bad_alloc();
  });
  EXPECT_NO_THROW(kep_trc_log("a.cpp", 1, "f", "VORLU", kep_trc_msg("lost")));
  EXPECT_NO_THROW(kep_sds_log("a.cpp", 2, "f", "VORLU", kep_sds_fatal(1, 11504, "%s", "lost")));
  // Both calls reached the sink, so the exceptions were really thrown and stopped before they got
  // to the caller.
  EXPECT_EQ(calls, 2);

  // The file is chosen while the throwing sink is still set; removing the sink next lets the third
  // line reach it.
  const std::string path = UseFile();
  kep::SetSink(nullptr);
  kep_trc_log("a.cpp", 3, "f", "VORLU", kep_trc_msg("kept"));
  const std::vector<std::string> lines = SplitLines(ReadFile(path));
  // Neither of the two lost lines turns up later.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" TRACE VORLU a.cpp:3 f: kept"), std::string::npos) << lines[0];
}

TEST_F(TraceEnv, SinkTakesRecordsInsteadOfTheFile) {
  std::string path = UseFile();
  std::vector<kep::Record> got;
  kep::SetSink([&](const kep::Record& r) { got.push_back(r); });
  kep_trc_log("src/vorlustub.cpp", 10, "zelk::A::b", "VORLU", kep_trc_msg("a\nb"));
  kep_sds_log("src/vorlustub.cpp", 20, "zelk::A::c", "VORLU", kep_sds_fatal(1, 11504, "n=%d", 4));

  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].fatal);
  EXPECT_EQ(got[0].errorNumber, 0);
  EXPECT_EQ(got[0].file, "src/vorlustub.cpp");
  EXPECT_EQ(got[0].line, 10);
  EXPECT_EQ(got[0].function, "zelk::A::b");
  EXPECT_EQ(got[0].component, "VORLU");
  EXPECT_EQ(got[0].message, "a\nb");  // the sink sees the text unescaped
  EXPECT_TRUE(got[1].fatal);
  EXPECT_EQ(got[1].errorNumber, 11504);
  EXPECT_EQ(got[1].line, 20);
  EXPECT_EQ(got[1].function, "zelk::A::c");
  EXPECT_EQ(got[1].message, "n=4");
  // Holds whether the file was created empty or not created at all, since ReadFile gives empty
  // text for both.
  EXPECT_EQ(ReadFile(path), "");

  // Without the sink, records are lines in the file again.
  kep::SetSink(nullptr);
  kep_trc_log("x.cpp", 1, "f", "VORLU", kep_trc_msg("back"));
  std::vector<std::string> lines = SplitLines(ReadFile(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" TRACE VORLU x.cpp:1 f: back"), std::string::npos) << lines[0];
  // The vector has not grown, so the removed sink received nothing more.
  EXPECT_EQ(got.size(), 2u);
}

// --- Abort switch ---

TEST_F(TraceEnv, FatalAbortsOnlyWhenTheSwitchIsOne) {
  // Rows such as 11 and 1 with a trailing blank show that the whole text must be 1, and the trace
  // row shows that the switch leaves ordinary lines alone.
  struct Case {
    std::optional<std::string> value;
    bool fatal;  // a fatal report, else a trace line
    bool aborts;
  } cases[] = {
      {"1", true, true},   {"1", false, false}, {std::nullopt, true, false},
      {"0", true, false},  {"", true, false},   {"yes", true, false},
      {"11", true, false}, {"1 ", true, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    // A file for each case, because exactly one line is expected in it.
    std::string path = Path("abort-" + std::to_string(index++) + ".log");
    // Buffers are emptied before the fork, or the child would hold a copy of the pending text and
    // could write it a second time.
    std::fflush(nullptr);
    // An abort ends the whole process, so each case runs in a child and the parent inspects how it
    // ended.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Keeps the expected abort from leaving a core file.
      struct rlimit none = {0, 0};
      ::setrlimit(RLIMIT_CORE, &none);
      if (c.value) {
        ::setenv("KEP_FATAL_ABORT", c.value->c_str(), 1);
      } else {
        ::unsetenv("KEP_FATAL_ABORT");
      }
      ::setenv("KEP_TRACE_FILE", path.c_str(), 1);
      // The child starts with a copy of the parent's state; the reload makes it read the variables
      // just set.
      kep::ReloadEnvironment();
      if (c.fatal) {
        kep_sds_log("a.cpp", 3, "f", "VORLU", kep_sds_fatal(1, 11504, "%s", "stop"));
      } else {
        kep_trc_log("a.cpp", 3, "f", "VORLU", kep_trc_msg("go on"));
      }
      ::_exit(42);  // the call returned
    }
    std::optional<int> status = WaitChild(child);
    std::string label = "KEP_FATAL_ABORT=" + c.value.value_or("(unset)") +
                        (c.fatal ? " fatal" : " trace");
    ASSERT_TRUE(status.has_value()) << label << ": child did not finish";
    if (c.aborts) {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT) << label;
    } else {
      // 42 is the code given to `_exit` after the log call, so it shows that the call returned.
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 42) << label;
    }
    // The line is written before the process ends.
    std::vector<std::string> lines = SplitLines(ReadFile(path));
    ASSERT_EQ(lines.size(), 1u) << label;
    EXPECT_NE(lines[0].find(c.fatal ? " FATAL 11504 VORLU a.cpp:3 f: stop"
                                    : " TRACE VORLU a.cpp:3 f: go on"),
              std::string::npos)
        << label << ": " << lines[0];
  }
}

// --- Concurrent writers ---

// Lines of many sizes, some far beyond a page, each ending in an escaped line feed.
std::string WorkerMessage(int process, int thread, int n) {
  // The text depends on these three numbers alone, so ExpectWholeLines can rebuild it from the
  // start of a line.
  std::string text = "p" + std::to_string(process) + " t" + std::to_string(thread) + " n" +
                     std::to_string(n) + " ";
  // Gives 0 to 8999 characters: thread 1 and n = 20 make 7940 + 131 = 8071.
  std::size_t fill = static_cast<std::size_t>((n * 397 + thread * 131) % 9000);
  // The letter varies with the writer: process 1, thread 2 gives 9, a j.
  text.append(fill, static_cast<char>('a' + (process * 7 + thread) % 26));
  text += '\n';
  return text;
}

void WriteWorkerLines(int process, int thread, int count) {
  for (int n = 0; n < count; ++n) {
    std::string message = WorkerMessage(process, thread, n);
    // Even numbers take the trace path and odd ones the fatal path. ExpectWholeLines applies the
    // same rule, so the two must change together.
    if (n % 2 == 0) {
      kep_trc_log("load.cpp", n, "worker", "LOAD", kep_trc_msg(message.c_str()));
    } else {
      kep_sds_log("load.cpp", n, "worker", "LOAD", kep_sds_fatal(1, 1, "%s", message.c_str()));
    }
  }
}

void WriteFromThreads(int process, int threads, int count) {
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) workers.emplace_back(WriteWorkerLines, process, t, count);
  // Joining ends the writing before the caller reads the file or exits, and destroying a thread
  // that is still joinable would terminate the process.
  for (auto& w : workers) w.join();
}

// Checks that the file holds exactly the expected lines, each whole and none mixed with another.
void ExpectWholeLines(const std::string& path, const std::map<int, pid_t>& pids, int threads,
                      int count) {
  std::string text = ReadFile(path);
  // Stops on an empty file, for which the call to back() below would be undefined.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "last line is not terminated";
  std::vector<std::string> lines = SplitLines(text);
  std::set<std::tuple<int, int, int>> seen;
  int bad = 0;
  for (const std::string& line : lines) {
    int process = -1, thread = -1, n = -1;
    // Finds the colon in front of the message; adding 2 skips it and its blank, so sscanf starts
    // at the p.
    std::size_t at = line.find(": p");
    // The order of the tests matters: `at` is checked before it serves as an offset, and the
    // process number is looked up before `pids.at` relies on it.
    bool ok = line.size() > 28 && IsTimestamp(line.substr(0, 27)) && at != std::string::npos &&
              std::sscanf(line.c_str() + at + 2, "p%d t%d n%d", &process, &thread, &n) == 3 &&
              pids.count(process) != 0;
    if (ok) {
      std::string head = " " + std::to_string(pids.at(process)) +
                         (n % 2 == 0 ? " TRACE" : " FATAL 1") + " LOAD load.cpp:" +
                         std::to_string(n) + " worker: ";
      // Rebuilds the full message and swaps its real line feed for the escaped pair, so the
      // comparison covers all of the fill and not just the parsed numbers.
      std::string message = WorkerMessage(process, thread, n);
      message.pop_back();
      // `second` is false for a triple seen before, so a repeated line counts as bad.
      ok = line.substr(27) == head + message + "\\n" && seen.emplace(process, thread, n).second;
    }
    // Prints the first three bad lines, cut to 200 characters, while the count goes on for the
    // rest.
    if (!ok && ++bad <= 3) ADD_FAILURE() << "bad line: " << line.substr(0, 200);
  }
  EXPECT_EQ(bad, 0);
  // Bad lines are counted above; this total reveals missing ones. Five processes with 3 threads of
  // 200 lines must give 3000.
  EXPECT_EQ(seen.size(), pids.size() * static_cast<std::size_t>(threads * count));
}

TEST_F(TraceEnv, ManyThreadsWriteWholeLines) {
  std::string path = UseFile();
  const int threads = 8, count = 400;
  WriteFromThreads(0, threads, count);
  // The test process itself plays process 0, and 8 threads of 400 lines make 3200.
  ExpectWholeLines(path, {{0, ::getpid()}}, threads, count);
}

TEST_F(TraceEnv, SeveralProcessesWriteWholeLines) {
  std::string path = UseFile();
  const int processes = 4, threads = 3, count = 200;
  std::map<int, pid_t> pids;
  std::fflush(nullptr);
  // Numbering starts at 1 because 0 is kept for the parent.
  for (int p = 1; p <= processes; ++p) {
    pid_t child = ::fork();
    if (child < 0) {
      ADD_FAILURE() << "fork failed";
      break;  // the writers started so far are still reaped below
    }
    if (child == 0) {
      kep::ReloadEnvironment();  // each process opens the file itself
      WriteFromThreads(p, threads, count);
      ::_exit(0);
    }
    pids[p] = child;
  }
  // Taken before the parent joins the map, while its size still counts children alone.
  const bool allStarted = pids.size() == static_cast<std::size_t>(processes);
  pids[0] = ::getpid();
  // The parent's threads start after the last fork. A forked child keeps just the forking thread,
  // so a lock held by another one would stay locked in it.
  WriteFromThreads(0, threads, count);
  bool allExited = true;
  for (auto& [p, pid] : pids) {
    if (p == 0) continue;
    // Each child is waited for before the file is read, so no writer is still busy during the
    // check.
    std::optional<int> status = WaitChild(pid);
    bool ok = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    EXPECT_TRUE(ok) << "writer process " << p;
    allExited = allExited && ok;
  }
  // A writer that is missing or failed would leave gaps in the file. The children have been waited
  // for by now, so stopping here leaves none running.
  ASSERT_TRUE(allStarted && allExited);
  ExpectWholeLines(path, pids, threads, count);
}

}  // namespace
