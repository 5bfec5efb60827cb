// vorlu-diagd and vorlu-diag as processes over the real library and runtime. Every test has its
// own socket directory, waits with a bound, and reaps every process it started.
#include <emulator.h>
#include <pidscgroup.h>
#include <processrounds.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How often `part` occurs in `text`.
int Occurrences(const std::string& text, const std::string& part) {
  int seen = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++seen;
  return seen;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A started program; its output goes to files beside the socket, or its standard output to
// `output` when that is given.
class Process {
 public:
  // With `cgroupProcs`, the child moves itself into that cgroup before it execs.
  Process(const std::string& dir, const std::string& name, const std::vector<std::string>& args,
          bool closedStdin = true, int output = -1, const std::string& cgroupProcs = "")
      : out_(dir + "/" + name + ".out"), err_(dir + "/" + name + ".err") {
    std::vector<std::string> env = {"NARVO_SOCKET_DIR=" + dir, "PATH=/usr/bin:/bin"};
    // The runtime's spinning setting reaches the tools, so that they run both ways too.
    if (const char* spin = std::getenv("NARVO_SPIN")) env.push_back(std::string("NARVO_SPIN=") + spin);
    const std::vector<std::string> command = testsupport::Emulated(args);
    // Emptied before the fork: what an earlier process of this name left there must not be read
    // as this one's (a restarted server's "serving", say).
    for (const std::string& path : {out_, err_}) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) ::close(fd);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // A group of its own: the kernel hangs up on a stopped program whose group is orphaned,
      // which the test runner's group may become while the test runs.
      ::setpgid(0, 0);
      if (!cgroupProcs.empty() && !testsupport::EnterCgroup(cgroupProcs.c_str())) ::_exit(126);
      std::vector<char*> argv;
      for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (closedStdin) ::dup2(in, 0);
      ::dup2(output >= 0 ? output : out, 1);
      ::dup2(err, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }

  // The exit code (128+N for signal N), or -1 when it had not ended within `limit`.
  int Wait(std::chrono::milliseconds limit = 5000ms) {
    if (reaped_) return code_;
    const auto until = Clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        reaped_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return code_;
      }
      if (Clock::now() >= until) return -1;
      std::this_thread::sleep_for(2ms);
    }
  }
  void Signal(int signal) const { ::kill(pid_, signal); }
  bool Running() { return Wait(0ms) == -1; }
  // The number of its threads now, and its resident size in KiB (-1 when gone).
  int Threads() const { return Status("Threads:"); }
  long RssKib() const { return Status("VmRSS:"); }
  long PeakRssKib() const { return Status("VmHWM:"); }

  int Status(const std::string& key) const {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid_) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(key, 0) == 0) return std::stoi(line.substr(key.size()));
    }
    return -1;
  }

  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }
  // Waits until the output holds `text`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit = 5000ms) const {
    const auto until = Clock::now() + limit;
    while (Out().find(text) == std::string::npos) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int code_ = -1;
};

class Tools : public ::testing::Test {
 protected:
  Tools() {
    char pattern[] = "/tmp/vorlu-tools-XXXXXX";
    dir = ::mkdtemp(pattern);
  }
  ~Tools() override {
    if (server) {
      server->Signal(SIGTERM);
      EXPECT_EQ(server->Wait(), 0) << server->Err();
    }
    server.reset();
    clients.clear();
    std::system(("rm -rf '" + dir + "'").c_str());
  }

  std::string Socket() const { return dir + "/VORLU.sock"; }
  bool SocketExists() const {
    struct stat info;
    return ::stat(Socket().c_str(), &info) == 0;
  }

  void StartServer(std::vector<std::string> extra = {"--catalog", VORLU_TEST_CATALOG},
                   const std::string& cgroupProcs = "") {
    std::vector<std::string> args = {VORLU_DIAGD};
    args.insert(args.end(), extra.begin(), extra.end());
    server = std::make_unique<Process>(dir, "server", args, true, -1, cgroupProcs);
    ASSERT_TRUE(server->WaitForOutput("serving")) << server->Err();
  }

  // Starts vorlu-diag with `args`; the process stays owned by the fixture.
  Process& Client(const std::vector<std::string>& args) {
    std::vector<std::string> all = {VORLU_DIAG};
    all.insert(all.end(), args.begin(), args.end());
    return Program(all);
  }
  Process& Program(const std::vector<std::string>& args) {
    clients.push_back(
        std::make_unique<Process>(dir, "client" + std::to_string(clients.size()), args));
    return *clients.back();
  }
  // Waits until the server's log holds `count` lines containing `text`.
  bool ServerLogged(const std::string& text, int count, std::chrono::milliseconds limit = 5000ms) {
    const auto until = Clock::now() + limit;
    for (;;) {
      if (Occurrences(server->Out(), text) >= count) return true;
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  // A run of T/Pass by a good client passes (within Wait's bound: ThreadSanitizer alone holds
  // each process a second at its exit).
  void GoodClientIsServed() {
    Process& run = Client({"run", "T", "Pass"});
    EXPECT_EQ(run.Wait(), 0) << run.Out() << run.Err();
  }
  // Three good clients one after the other: each call of each (connect, register, 50 calls,
  // unregister) takes under a second.
  void GoodClientsCallWithinASecond() {
    for (int round = 0; round < 3; ++round) {
      Process& good = Program({VORLU_TEST_CLIENT, "calls", "50"});
      EXPECT_EQ(good.Wait(), 0) << good.Err();
      long long slowest = -1;
      EXPECT_EQ(std::sscanf(good.Out().c_str(), "slowest %lld ms", &slowest), 1) << good.Out();
      EXPECT_GE(slowest, 0);
      EXPECT_LT(slowest, 1000);
    }
  }

  std::string dir;
  std::unique_ptr<Process> server;
  std::vector<std::unique_ptr<Process>> clients;
};

struct RunCase {
  const char* name;
  std::vector<std::string> args;
  int code;
  const char* shows;  // in the output or the error output
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class RunOutcomes : public Tools, public ::testing::WithParamInterface<RunCase> {};

TEST_P(RunOutcomes, GiveTheirExitCodeAndSayWhy) {
  StartServer();
  Process& run = Client(GetParam().args);
  EXPECT_EQ(run.Wait(), GetParam().code) << run.Out() << run.Err();
  EXPECT_NE((run.Out() + run.Err()).find(GetParam().shows), std::string::npos)
      << run.Out() << run.Err();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunOutcomes,
    ::testing::Values(
        RunCase{"pass", {"run", "T", "Pass"}, 0, "ended TESTENDEDREASON_DONE"},
        RunCase{"fail", {"run", "T", "Fail"}, 1, "ended TESTENDEDREASON_FAILED"},
        RunCase{"server_timeout", {"run", "T", "Timeout"}, 2, "time limit of 50 ms reached"},
        RunCase{"restart", {"run", "T", "Restart"}, 3, "TESTENDEDREASON_RESTART_TEST"},
        RunCase{"unknown", {"run", "T", "Nope"}, 4, "STARTTESTRESULT_TEST_NOT_IMPLEMENTED"},
        RunCase{"precondition", {"run", "T", "Flagged"}, 4, "T/Flagged needs the flag set"},
        RunCase{"precondition_met", {"run", "T", "Flagged", "--flag", "--int", "3"}, 0,
                "ended TESTENDEDREASON_DONE"},
        RunCase{"inputs_in_order", {"run", "T", "Input", "--input", "yes", "--input", "x"}, 0,
                "input \"x\""},
        RunCase{"input_refused", {"run", "T", "Input", "--input", "no"}, 1,
                "is not an accepted answer"},
        RunCase{"input_missing", {"run", "T", "Input", "--input", "yes"}, 64,
                "answer it with --input"},
        RunCase{"values", {"run", "T", "Value", "--value", "n=7", "--value", "s=abc"}, 0,
                "value s = \"abc\""},
        RunCase{"value_wrong", {"run", "T", "Value", "--value", "n=8", "--value", "s=x"}, 1,
                "n is not the expected value"},
        RunCase{"value_not_a_number", {"run", "T", "Value", "--value", "n=seven"}, 64,
                "must be an integer"},
        RunCase{"media", {"run", "T", "Media", "--media", "A4,type=plain,width=210"}, 0,
                "media A4 (plain, 210 x 0, 0)"},
        RunCase{"media_wrong", {"run", "T", "Media", "--media", "A3"}, 1,
                "not the required A4"},
        RunCase{"client_timeout", {"run", "T", "Hold", "--timeout", "0.2"}, 2,
                "no end within 0.2 s"},
        RunCase{"bad_media_option", {"run", "T", "Media", "--media", "A4,width=wide"}, 64,
                "cannot use \"width=wide\""},
        RunCase{"stop_not_running", {"stop", "T", "Pass"}, 1, "T/Pass is not running"}),
    [](const auto& param) { return std::string(param.param.name); });

struct UsageCase {
  std::vector<std::string> args;  // the program first
  const char* firstLine;          // of standard error
  int code;
};

TEST_F(Tools, UsageErrorsAreOneLineInTheToolsWordsAndExit64) {
  const std::vector<UsageCase> cases = {
    UsageCase{{VORLU_DIAG}, "vorlu-diag: a command is required (see vorlu-diag --help)", 64},
    UsageCase{{VORLU_DIAG, "list"},
              "vorlu-diag: unknown command \"list\" (the commands are run, stop, watch, socket-path, help)",
              64},
    UsageCase{{VORLU_DIAG, "--bogus"}, "vorlu-diag: unknown option \"--bogus\"", 64},
    UsageCase{{VORLU_DIAG, "run"}, "vorlu-diag: run: GROUP is missing", 64},
    UsageCase{{VORLU_DIAG, "run", "T"}, "vorlu-diag: run: NAME is missing", 64},
    UsageCase{{VORLU_DIAG, "stop", "T"}, "vorlu-diag: stop: NAME is missing", 64},
    UsageCase{{VORLU_DIAG, "run", "T", "N", "extra"},
              "vorlu-diag: run: unexpected argument \"extra\"", 64},
    UsageCase{{VORLU_DIAG, "run", "T", "N", "--bogus"},
              "vorlu-diag: run: unknown option \"--bogus\"", 64},
    UsageCase{{VORLU_DIAG, "run", "T", "N", "--input"}, "vorlu-diag: run: --input needs a value",
              64},
    UsageCase{{VORLU_DIAG, "watch", "x"}, "vorlu-diag: watch: unexpected argument \"x\"", 64},
    UsageCase{{VORLU_DIAG, "help", "foo"},
              "vorlu-diag: help: unknown command \"foo\" (the commands are run, stop, watch, socket-path)",
              64},
    UsageCase{{VORLU_DIAG, "run", "T", "N", "--timeout", "0"},
              "vorlu-diag: --timeout wants a number of seconds above 0 (such as 2.5), not \"0\"",
              64},
    UsageCase{{VORLU_DIAG, "run", "T", "N", "--timeout", "abc"},
              "vorlu-diag: --timeout wants a number of seconds above 0 (such as 2.5), not \"abc\"",
              64},
    UsageCase{{VORLU_DIAG, "run", "T", "N", "--int", "x"},
              "vorlu-diag: --int wants a whole number from -2147483648 to 2147483647, not \"x\"",
              64},
    UsageCase{{VORLU_DIAG, "run", "T", "N", "--int", "2147483648"},
              "vorlu-diag: --int wants a whole number from -2147483648 to 2147483647, not "
              "\"2147483648\"",
              64},
    UsageCase{{VORLU_DIAG, "run", "T", "N", "--value", "novalue"},
              "vorlu-diag: --value wants NAME=VALUE, not \"novalue\"", 64},
    UsageCase{{VORLU_DIAGD, "--bogus"}, "vorlu-diagd: unknown option \"--bogus\"", 64},
    UsageCase{{VORLU_DIAGD, "--catalog"}, "vorlu-diagd: --catalog needs a value", 64},
    UsageCase{{VORLU_DIAGD, "--catalog", "/nonexistent/missing.json"},
              "vorlu-diagd: bad catalog: /nonexistent/missing.json: cannot be read: no such "
              "file or directory",
              1},
    UsageCase{{VORLU_DIAGD, "--catalog", "/tmp"},
              "vorlu-diagd: bad catalog: /tmp: cannot be read: is a directory", 1}
  };
  for (const UsageCase& c : cases) {
    std::string call;
    for (const auto& a : c.args) call += a + " ";
    SCOPED_TRACE(call);
    Process tool(dir, "tool", c.args);
    EXPECT_EQ(tool.Wait(), c.code) << tool.Err();
    const std::string err = tool.Err();
    EXPECT_EQ(err.substr(0, err.find('\n')), c.firstLine) << err;
    EXPECT_EQ(tool.Out(), "");
  }
}

TEST_F(Tools, BothToolsTellThePackageVersion) {
  for (const auto& [program, name] : std::vector<std::pair<std::string, std::string>>{
           {VORLU_DIAG, "vorlu-diag"}, {VORLU_DIAGD, "vorlu-diagd"}}) {
    Process tool(dir, "version", {program, "--version"});
    EXPECT_EQ(tool.Wait(), 0);
    EXPECT_EQ(tool.Out(), name + " " + VORLU_VERSION + "\n");
  }
}

TEST_F(Tools, AReaderThatLeavesEndsTheRunQuietlyAndStopsItsTest) {
  StartServer();
  const std::string script = testsupport::EmulatedCommand(VORLU_DIAG) + " run T Hold 2>'" + dir +
                             "/run.err' | head -1; echo \"$?\" >'" + dir + "/status'";
  Process shell(dir, "shell", {"/bin/sh", "-c", script});
  EXPECT_EQ(shell.Wait(3000ms), 0) << shell.Out();
  EXPECT_NE(shell.Out().find("T/Hold  start result STARTTESTRESULT_OK"), std::string::npos)
      << shell.Out();
  EXPECT_EQ(ReadFile(dir + "/run.err"), "");
  EXPECT_TRUE(ServerLogged("event T/Hold testStopped", 1)) << server->Out();
}

// vorlu-diag on a terminal of `columns` columns: everything it wrote there (standard output and
// standard error both), and its exit code. `during` runs with its pid once `waitFor` was written.
struct TerminalRun {
  std::string text;
  int code = -1;
};
TerminalRun OnTerminal(const std::string& dir, const std::vector<std::string>& args,
                       unsigned short columns, const std::string& waitFor = "",
                       const std::function<void(pid_t)>& during = nullptr) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    std::vector<std::string> env = {"NARVO_SOCKET_DIR=" + dir, "PATH=/usr/bin:/bin", "TERM=xterm"};
    const std::vector<std::string> command = testsupport::Emulated(args);
    std::vector<char*> argv, envp;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  TerminalRun run;
  bool signalled = !during;
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    pollfd in{master, POLLIN, 0};
    if (::poll(&in, 1, 50) > 0) {
      char buffer[4096];
      const ssize_t got = ::read(master, buffer, sizeof buffer);
      if (got <= 0) break;  // EIO once the program and its terminal are gone
      run.text.append(buffer, static_cast<std::size_t>(got));
    }
    if (!signalled && run.text.find(waitFor) != std::string::npos) {
      during(pid);
      signalled = true;
    }
  }
  ::close(master);
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// The pieces of terminal output between line ends and carriage returns, "\x1b[K" taken out.
std::vector<std::string> TerminalPieces(std::string text) {
  for (auto at = text.find("\x1b[K"); at != std::string::npos; at = text.find("\x1b[K")) {
    text.erase(at, 3);
  }
  std::vector<std::string> pieces(1);
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  return pieces;
}

TEST_F(Tools, OnANarrowTerminalTheBarFitsAndTheNextLineStartsOnItsOwn) {
  StartServer();
  for (int columns : {50, 80, 30}) {
    TerminalRun run =
        OnTerminal(dir, {VORLU_DIAG, "run", "T", "Long"}, static_cast<unsigned short>(columns));
    EXPECT_EQ(run.code, 0) << run.text;
    // Too narrow for a bar, the percentage alone is drawn.
    EXPECT_EQ(run.text.find("T/Long  [####") != std::string::npos, columns >= 50)
        << columns << ": " << run.text;
    int redraws = 0;
    for (const std::string& piece : TerminalPieces(run.text)) {
      if (piece.find('%') == std::string::npos) continue;  // other lines are written once
      ++redraws;
      EXPECT_LT(piece.size(), static_cast<std::size_t>(columns)) << "\"" << piece << "\" wraps";
    }
    EXPECT_EQ(redraws, 101);
    // The bar at 100% ends its line before the end is told.
    EXPECT_NE(run.text.find("100%\x1b[K\r\n"), std::string::npos) << run.text;
    EXPECT_EQ(run.text.find("\x1b[0"), std::string::npos) << "no colour: " << run.text;
    EXPECT_EQ(run.text.find("\x1b[1"), std::string::npos) << "no bold: " << run.text;
  }
}

TEST_F(Tools, AnInterruptDuringTheBarStopsTheTestOnANewLineAndExits130) {
  StartServer();
  TerminalRun run = OnTerminal(dir, {VORLU_DIAG, "run", "T", "Long"}, 80, "] 1",
                               [](pid_t pid) { ::kill(pid, SIGINT); });
  EXPECT_EQ(run.code, 130) << run.text;
  const auto said = run.text.find("vorlu-diag: interrupted; test stopped");
  ASSERT_NE(said, std::string::npos) << run.text;
  EXPECT_EQ(run.text[said - 1], '\n') << run.text;
  EXPECT_TRUE(ServerLogged("event T/Long testStopped", 1)) << server->Out();
}

TEST_F(Tools, JsonOutputIsOneObjectPerEvent) {
  StartServer();
  Process& run = Client({"run", "T", "Pass", "--json"});
  ASSERT_EQ(run.Wait(), 0) << run.Err();
  std::istringstream lines(run.Out());
  std::vector<std::string> events;
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json j = nlohmann::json::parse(line);  // throws on anything but one object
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["group"], "T");
    EXPECT_TRUE(j.contains("time"));
    events.push_back(j["event"]);
    if (j["event"] == "testValueChanged") {
      EXPECT_EQ(j["value"]["type"], "int");
    }
  }
  EXPECT_EQ(events, (std::vector<std::string>{"testStartResult", "testStarted", "testMessage",
                                              "testValueChanged", "testValueChanged",
                                              "testValueChanged", "testEnded"}));
}

TEST_F(Tools, WithoutAServerEveryCommandSaysSoAndExits5) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"run", "T", "Pass"}, {"stop", "T", "Pass"}, {"watch"}}) {
    Process& client = Client(args);
    EXPECT_EQ(client.Wait(), 5) << args[0];
    EXPECT_NE(client.Err().find("no diagnostics server is running on " + Socket()),
              std::string::npos)
        << client.Err();
  }
}

TEST_F(Tools, SocketPathAndTheHostOptionsAreCheckedBeforeAnyConnection) {
  Process path(dir, "path", {VORLU_DIAG, "socket-path"});
  EXPECT_EQ(path.Wait(), 0);
  EXPECT_EQ(path.Out(), Socket() + "\n");
  // Each is refused before ssh starts: a usage error, no directory made.
  for (const auto& [args, shows] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--remote-socket", "/run/x.sock", "watch"}, "--remote-socket requires --host"},
           {{"--ssh-option", "Port=22", "watch"}, "--ssh-option requires --host"},
           {{"--host", "-oProxyCommand=touch", "watch"}, "--host wants [USER@]HOST[:PORT]"},
           {{"--host", "me@printer:0", "watch"}, "--host wants"},
           {{"--host", "printer:22x", "watch"}, "--host wants"},
           {{"--host", "@printer", "watch"}, "--host wants"},
           {{"--host", "[::1", "watch"}, "a bracketed address ends with ] or ]:PORT"},
           {{"--host", "printer", "--remote-socket", "/run/a:b.sock", "watch"},
            "ssh cannot forward to a path with a colon"}}) {
    std::vector<std::string> all = {VORLU_DIAG};
    all.insert(all.end(), args.begin(), args.end());
    Process client(dir, "host", all);
    EXPECT_EQ(client.Wait(), 64) << args[1];
    EXPECT_NE(client.Err().find(shows), std::string::npos) << client.Err();
  }
}

TEST_F(Tools, TwoWatchersSeeTheSameTestOfAThirdClient) {
  StartServer();
  Process& first = Client({"watch", "--json"});
  Process& second = Client({"watch"});
  ASSERT_TRUE(server->WaitForOutput("client 2: registerClient"));
  Process& run = Client({"run", "T", "Pass"});
  ASSERT_EQ(run.Wait(), 0);
  EXPECT_TRUE(first.WaitForOutput("\"event\":\"testEnded\"")) << first.Out();
  EXPECT_TRUE(second.WaitForOutput("T/Pass  ended TESTENDEDREASON_DONE")) << second.Out();
  EXPECT_NE(second.Out().find("T/Pass  started"), std::string::npos);
  // The start result answers the caller only.
  EXPECT_EQ(first.Out().find("testStartResult"), std::string::npos);
  for (Process* watcher : {&first, &second}) {
    watcher->Signal(SIGINT);
    EXPECT_EQ(watcher->Wait(), 0);
  }
}

TEST_F(Tools, ASecondClientStopsARunningTest) {
  StartServer();
  Process& run = Client({"run", "T", "Hold"});
  ASSERT_TRUE(run.WaitForOutput("holding"));
  Process& stop = Client({"stop", "T", "Hold"});
  EXPECT_EQ(stop.Wait(), 0) << stop.Err();
  EXPECT_NE(stop.Out().find("T/Hold stopped"), std::string::npos);
  EXPECT_EQ(run.Wait(), 1);
  const std::string out = run.Out();
  const auto stopped = out.find("T/Hold  stopped");
  ASSERT_NE(stopped, std::string::npos) << out;
  EXPECT_NE(out.find("ended TESTENDEDREASON_FAILED", stopped), std::string::npos) << out;

  Process& again = Client({"stop", "T", "Hold"});
  EXPECT_EQ(again.Wait(), 1);
  EXPECT_NE(again.Err().find("T/Hold is not running"), std::string::npos) << again.Err();
}

TEST_F(Tools, ARunWhoseServerIsKilledExits5AtOnce) {
  StartServer();
  Process& run = Client({"run", "T", "Hold"});
  ASSERT_TRUE(run.WaitForOutput("holding"));
  server->Signal(SIGKILL);
  EXPECT_EQ(server->Wait(), 128 + SIGKILL);
  server.reset();
  EXPECT_EQ(run.Wait(3000ms), 5) << run.Out() << run.Err();
  EXPECT_EQ(run.Err(), "vorlu-diag: connection to the diagnostics server lost\n");
}

TEST_F(Tools, AJsonStreamWhoseServerIsKilledEndsWithARecordSayingSo) {
  StartServer();
  Process& run = Client({"run", "T", "Hold", "--json"});
  Process& watch = Client({"watch", "--json"});
  ASSERT_TRUE(run.WaitForOutput("holding"));
  ASSERT_TRUE(ServerLogged("registerClient", 2));
  server->Signal(SIGKILL);
  EXPECT_EQ(server->Wait(), 128 + SIGKILL);
  server.reset();
  for (Process* client : {&run, &watch}) {
    EXPECT_EQ(client->Wait(3000ms), 5) << client->Err();
    std::string out = client->Out();
    ASSERT_FALSE(out.empty());
    out.pop_back();
    const nlohmann::json last = nlohmann::json::parse(out.substr(out.rfind('\n') + 1));
    EXPECT_EQ(last["event"], "connectionLost") << out;
    EXPECT_EQ(last["message"], "connection to the diagnostics server lost");
  }
}

TEST_F(Tools, TheServerStopsOnSigtermTellingItsClientsAndRemovingItsSocket) {
  StartServer();
  Process& run = Client({"run", "T", "Hold"});
  ASSERT_TRUE(run.WaitForOutput("holding"));
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->Err();
  EXPECT_FALSE(SocketExists());
  EXPECT_EQ(run.Wait(), 1) << run.Out() << run.Err();
  EXPECT_NE(run.Out().find("T/Hold  stopped"), std::string::npos);
  // One line per call and per event.
  const std::string log = server->Out();
  EXPECT_NE(log.find("client 1: startTest T/Hold flag=false"), std::string::npos) << log;
  EXPECT_NE(log.find("event T/Hold testMessage \"holding\"\n"), std::string::npos) << log;
  EXPECT_NE(log.find("event T/Hold testEnded TESTENDEDREASON_FAILED\n"), std::string::npos);
  EXPECT_NE(log.find("stopping on SIGTERM"), std::string::npos);
  server.reset();
}

// Watchers that die while the server delivers to them: stopped first (their calls go unanswered),
// then killed in the middle of a test's events. The server carries on and serves the next client.
TEST_F(Tools, WatchersKilledWhileTheServerDeliversToThemLeaveItServing) {
  StartServer();
  for (int round = 0; round < 6; ++round) {
    const int watchers = round % 2 == 0 ? 1 : 20;
    std::vector<Process*> watching;
    for (int i = 0; i < watchers; ++i) watching.push_back(&Client({"watch"}));
    ASSERT_TRUE(ServerLogged("registerClient", static_cast<int>(clients.size())))
        << server->Out();
    if (watchers == 1) watching[0]->Signal(SIGSTOP);
    Process& run = Client({"run", "T", "Long"});
    ASSERT_TRUE(ServerLogged("testValueChanged progress TestValue; type=TESTVALUETYPE_INT_TYPE; "
                             "string_value='none'; int_value=20",
                             round + 1))
        << server->Out();
    for (Process* watcher : watching) watcher->Signal(SIGKILL);
    for (Process* watcher : watching) EXPECT_EQ(watcher->Wait(), 128 + SIGKILL);
    EXPECT_EQ(run.Wait(), 0) << run.Err();
    ASSERT_TRUE(server->Running()) << server->Err();
    GoodClientIsServed();
  }
  // Every killed watcher's connection was seen ending (and the runs').
  EXPECT_TRUE(ServerLogged(": ended\n", static_cast<int>(clients.size()))) << server->Out();
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Clients whose observers never answer while they make large calls, each answered with an
// event for that observer that carries the call's text: the server drops them at its bounds of
// waiting bytes (one client's, all clients' together), its memory stays within a loose bound
// (without the bounds it grew by 596 and 543 MiB; with them by 32-68 and 100-143), and a good
// client is served.
TEST_F(Tools, ClientsThatTakeNoEventsOfLargeCallsAreDroppedAtTheBoundsOfBytes) {
  struct Case {
    const char* name;
    int clients;
    std::vector<std::string> args;
    const char* progress;  // what each prints once it has sent 160, 80 or 40 MB
    const char* dropped;   // what the server's log says, at least once
  };
  const Case cases[] = {
      {"one client of one observer, calls of 4 MB", 1, {"flood", "4"}, "calls 40",
       "bytes of events wait for it undelivered"},
      // 320 MiB would wait in the lanes without the bound of all together (10 MiB in each).
      // Under the sanitizers, which check every byte copied, half that is past the bound too.
      {"four clients of eight observers each, calls of 1 MB", 4, {"floods", "8"},
       kSanitized ? "rounds 5" : "rounds 10", "that wait for all clients"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer();
    const long before = server->RssKib();
    std::vector<Process*> floods;
    for (int i = 0; i < c.clients; ++i) {
      std::vector<std::string> args = {VORLU_TEST_CLIENT};
      args.insert(args.end(), c.args.begin(), c.args.end());
      floods.push_back(&Program(args));
    }
    for (Process* flood : floods) {
      ASSERT_TRUE(flood->WaitForOutput(c.progress, 90000ms))
          << flood->Out() << flood->Err() << " ended: " << flood->Wait(0ms);
    }
    EXPECT_TRUE(ServerLogged(c.dropped, 1)) << "the server's log never says: " << c.dropped;
    // At its peak: once a lane is closed, what it held is freed.
    const long grownKib = server->PeakRssKib() - before;
    std::cout << "[ figures  ] " << c.name << ", whose events wait: the server "
              << "grew by " << grownKib / 1024 << " MiB at most" << std::endl;
    if (!kSanitized) {  // their allocators keep memory
      EXPECT_LT(grownKib, 250 * 1024) << "the server keeps what waits for clients that take nothing";
    }
    GoodClientIsServed();
    for (Process* flood : floods) flood->Signal(SIGKILL);
    for (Process* flood : floods) EXPECT_EQ(flood->Wait(), 128 + SIGKILL);
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(), 0) << server->Err();
    server.reset();
  }
}

TEST_F(Tools, TwoThousandRegistrationsOnOneConnectionKeepTheServersThreadsBounded) {
  StartServer();
  const int idle = server->Threads();
  Process& hostile = Program({VORLU_TEST_CLIENT, "register", "2000"});
  ASSERT_TRUE(hostile.WaitForOutput("accepted", 20000ms)) << hostile.Err();
  EXPECT_NE(hostile.Out().find("accepted 16 refused 1984"), std::string::npos) << hostile.Out();
  // The runtime's pool (64) and one delivery thread per accepted client, whatever it asks.
  EXPECT_LE(server->Threads(), idle + 64 + 16);
  GoodClientIsServed();
  hostile.Signal(SIGKILL);
  EXPECT_EQ(hostile.Wait(), 128 + SIGKILL);
  EXPECT_TRUE(ServerLogged(": gone", 16 + 1)) << server->Out();
}

TEST_F(Tools, ReleasedSessionsWithUnansweredCallsLeaveAGoodClientServedAtOnce) {
  StartServer();
  const int idle = server->Threads();
  Process& hostile = Program({VORLU_TEST_CLIENT, "stall", "70"});
  ASSERT_TRUE(hostile.WaitForOutput("accepted", 20000ms)) << hostile.Err();
  // A released session's thread stuck in its call counts against the connection until the call
  // returns.
  EXPECT_EQ(hostile.Out(), "accepted 16 refused 54\n");
  EXPECT_LE(server->Threads(), idle + 64 + 16);
  EXPECT_TRUE(ServerLogged(": gone", 16)) << server->Out();
  GoodClientsCallWithinASecond();
  GoodClientIsServed();
  hostile.Signal(SIGKILL);
  EXPECT_EQ(hostile.Wait(), 128 + SIGKILL);
  GoodClientIsServed();
}

TEST_F(Tools, ReleasesThatClientsNeverAnswerHoldNoneOfTheServersCalls) {
  StartServer();
  const int idle = server->Threads();
  // Each leaves 80 references the server does not keep, on 40 threads at once, and answers none
  // of their releases; let go on the threads serving the calls, two would hold the whole pool.
  Process& first = Program({VORLU_TEST_CLIENT, "unkept", "40"});
  Process& second = Program({VORLU_TEST_CLIENT, "unkept", "40"});
  for (Process* hostile : {&first, &second}) {
    ASSERT_TRUE(hostile->WaitForOutput("returned", 20000ms)) << hostile->Err();
    EXPECT_EQ(hostile->Out(), "accepted 16 refused 40 returned 40\n");
  }
  // The runtime's pool, a lane per accepted client and one thread per connection letting go.
  EXPECT_LE(server->Threads(), idle + 64 + 2 * 16 + 2);
  GoodClientsCallWithinASecond();
  for (Process* hostile : {&first, &second}) {
    hostile->Signal(SIGKILL);
    EXPECT_EQ(hostile->Wait(), 128 + SIGKILL);
  }
  GoodClientIsServed();
}

TEST_F(Tools, AServerWhoseLogIsNotReadServesOnAndLosesNoLine) {
  // Its standard output a pipe that nobody reads for now, as a terminal stopped with Ctrl-S: the
  // log of the calls below is several times what the pipe holds.
  int log[2];
  ASSERT_EQ(::pipe(log), 0);
  server = std::make_unique<Process>(
      dir, "server", std::vector<std::string>{VORLU_DIAGD, "--catalog", VORLU_TEST_CATALOG},
      true, log[1]);
  ::close(log[1]);
  for (int i = 0; i < 500 && !SocketExists(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(SocketExists());
  Process& good = Program({VORLU_TEST_CLIENT, "calls", "3000"});
  EXPECT_EQ(good.Wait(20000ms), 0) << good.Err();
  long long slowest = -1;
  EXPECT_EQ(std::sscanf(good.Out().c_str(), "slowest %lld ms", &slowest), 1) << good.Out();
  EXPECT_LT(slowest, 1000);

  // Read at last, the log has every line, and the server stops as it should.
  server->Signal(SIGTERM);
  std::string text;
  char chunk[65536];
  pollfd in{log[0], POLLIN, 0};
  for (;;) {
    ASSERT_EQ(::poll(&in, 1, 10000), 1) << "the log did not end";
    const ssize_t n = ::read(log[0], chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(log[0]);
  EXPECT_EQ(server->Wait(), 0) << server->Err();
  server.reset();
  EXPECT_EQ(Occurrences(text, ": stopTest T/NotRunning\n"), 3000);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  ASSERT_GE(text.size(), 8u);
  EXPECT_EQ(text.substr(text.size() - 8), "stopped\n");
}

// A server that cannot start a test's thread fails that start, saying why, and goes on: the test
// runs once threads can be had, and the server stops on SIGTERM.
TEST_F(Tools, AStartWhoseThreadCannotBeHadFailsSayingWhyAndTheServerGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a pids cgroup";
  testsupport::PidsCgroup group("vorlu-tools");
  if (group.Path().empty()) GTEST_SKIP() << "no writable pids cgroup on this machine";
  StartServer({"--catalog", VORLU_TEST_CATALOG}, group.Procs());
  Process& starter = Program({VORLU_TEST_CLIENT, "starts", "2"});
  ASSERT_TRUE(starter.WaitForOutput("registered")) << starter.Err();
  const long tasks = group.Read("pids.current");
  ASSERT_GT(tasks, 0);
  ASSERT_TRUE(group.SetMax(std::to_string(tasks)));
  starter.Signal(SIGUSR1);
  ASSERT_TRUE(starter.WaitForOutput("testStartResult")) << starter.Out() << starter.Err();
  EXPECT_TRUE(starter.WaitForOutput("registered\n"
                                    "testMessage no thread could be started for T/Pass\n"
                                    "testStartResult STARTTESTRESULT_PRECONDITION_FAILED\n"))
      << starter.Out() << starter.Err();
  EXPECT_GT(group.Read("pids.events", "max"), 0) << "no thread start was refused";
  ASSERT_TRUE(server->Running()) << server->Err();

  ASSERT_TRUE(group.SetMax("max"));
  starter.Signal(SIGUSR1);
  EXPECT_EQ(starter.Wait(), 0) << starter.Out() << starter.Err();
  EXPECT_NE(starter.Out().find("testStartResult STARTTESTRESULT_OK\n"), std::string::npos)
      << starter.Out();
  EXPECT_NE(starter.Out().find("testEnded TESTENDEDREASON_DONE\n"), std::string::npos)
      << starter.Out();
  // Nothing is left running that would hold its stop (nor the cgroup, which goes next).
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0) << server->Err();
  server.reset();
}

// A tool that cannot start a thread at all says so in one line, in its own words, beside a
// server that serves.
TEST_F(Tools, ToolsWithoutThreadsSaySoInOneLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a pids cgroup";
  if (!testsupport::Emulated({}).empty()) GTEST_SKIP() << "the emulator starts threads of its own";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the leak checker needs a thread of its own at exit";
#endif
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  const Case cases[] = {
      {"a second server", {VORLU_DIAGD, "--catalog", VORLU_TEST_CATALOG}, 1,
       "vorlu-diagd: cannot serve: "},
      {"a run", {VORLU_DIAG, "run", "T", "Pass"}, 5, "vorlu-diag: cannot go on: "},
  };
  StartServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::PidsCgroup group("vorlu-tools");
    if (group.Path().empty()) GTEST_SKIP() << "no writable pids cgroup on this machine";
    ASSERT_TRUE(group.SetMax("1"));  // its main thread alone
    Process alone(dir, "alone", c.args, true, -1, group.Procs());
    EXPECT_EQ(alone.Wait(), c.code) << alone.Out() << alone.Err();
    const std::string err = alone.Err();
    EXPECT_EQ(err.rfind(c.says, 0), 0u) << err;
    EXPECT_EQ(Occurrences(err, "\n"), 1) << err;
  }
  GoodClientIsServed();
}

TEST_F(Tools, ATestWhoseClientIsKilledIsStoppedAndCanRunAgainAtOnce) {
  StartServer();
  Process& watcher = Client({"watch"});
  ASSERT_TRUE(ServerLogged("registerClient", 1));
  Process& run = Client({"run", "T", "Hold"});
  ASSERT_TRUE(run.WaitForOutput("holding"));
  run.Signal(SIGKILL);
  EXPECT_EQ(run.Wait(), 128 + SIGKILL);
  EXPECT_TRUE(watcher.WaitForOutput("T/Hold  ended TESTENDEDREASON_FAILED")) << watcher.Out();
  EXPECT_NE(watcher.Out().find("message: stopped: client 2, which started it, is gone"),
            std::string::npos)
      << watcher.Out();
  EXPECT_TRUE(ServerLogged("client 2: gone", 1)) << server->Out();
  EXPECT_EQ(server->Out().find("client 2: unregisterClient"), std::string::npos);
  Process& again = Client({"run", "T", "Hold", "--timeout", "0.2"});
  EXPECT_EQ(again.Wait(), 2) << again.Out() << again.Err();
  watcher.Signal(SIGINT);
  EXPECT_EQ(watcher.Wait(), 0);
}

TEST_F(Tools, ABadCatalogIsNamedWithItsLineAndNothingIsServed) {
  const std::string bad = dir + "/bad.json";
  std::ofstream(bad) << "{\"tests\": [\n  {\"group\": \"G\", \"name\": \"T\",\n"
                        "   \"steps\": [{\"end\": \"SOMETIME\"}]}]}\n";
  Process daemon(dir, "bad", {VORLU_DIAGD, "--catalog", bad});
  EXPECT_EQ(daemon.Wait(), 1);
  EXPECT_NE(daemon.Err().find(bad + ":3: unknown end reason \"SOMETIME\""), std::string::npos)
      << daemon.Err();
  EXPECT_FALSE(SocketExists());
}

TEST_F(Tools, ASecondServerOnTheSameDirectoryRefusesToStart) {
  StartServer();
  Process second(dir, "second", {VORLU_DIAGD});
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Err().find("already serves"), std::string::npos) << second.Err();
  Process& run = Client({"run", "T", "Pass"});  // the first one still serves
  EXPECT_EQ(run.Wait(), 0);
}

// Two servers started at the same moment, round after round: exactly one serves, the other exits
// 1 saying why.
TEST_F(Tools, OfTwoServersStartedAtOnceOneServesAndTheOtherExits1) {
  constexpr int kRounds = testsupport::ProcessRounds(50);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto first = std::make_unique<Process>(dir, "first", std::vector<std::string>{VORLU_DIAGD});
    auto second = std::make_unique<Process>(dir, "second", std::vector<std::string>{VORLU_DIAGD});
    // The one that cannot serve exits on its own; the one that serves runs until stopped.
    int firstCode = -1, secondCode = -1;
    const auto until = Clock::now() + 5s;
    while (firstCode == -1 && secondCode == -1 && Clock::now() < until) {
      firstCode = first->Wait(1ms);
      secondCode = second->Wait(1ms);
    }
    ASSERT_TRUE((firstCode == -1) != (secondCode == -1))
        << "exit codes " << firstCode << " and " << secondCode;
    Process& winner = firstCode == -1 ? *first : *second;
    Process& loser = firstCode == -1 ? *second : *first;
    EXPECT_EQ(firstCode == -1 ? secondCode : firstCode, 1);
    EXPECT_NE(loser.Err().find("vorlu-diagd: cannot serve on " + Socket() +
                               ": another server already serves VORLU in " + dir),
              std::string::npos)
        << loser.Err();
    EXPECT_EQ(loser.Out().find("serving"), std::string::npos) << loser.Out();
    EXPECT_TRUE(winner.WaitForOutput("serving")) << winner.Err();
    winner.Signal(SIGTERM);
    EXPECT_EQ(winner.Wait(), 0) << winner.Err();
  }
}

TEST_F(Tools, AKilledServersStaleSocketIsReplacedByTheNextServer) {
  StartServer();
  server->Signal(SIGKILL);
  EXPECT_EQ(server->Wait(), 128 + SIGKILL);
  server.reset();
  ASSERT_TRUE(SocketExists()) << "the killed server leaves its socket file";
  ::unlink((dir + "/server.out").c_str());  // its "serving" must not pass for the next one's
  StartServer();
  Process& run = Client({"run", "T", "Pass"});
  EXPECT_EQ(run.Wait(), 0) << run.Err();
}

// A socket directory that group or others may enter is used by neither tool; each says why.
TEST_F(Tools, NeitherToolUsesASocketDirectoryOthersCanEnter) {
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  const std::string why = "socket directory " + dir + " has mode 0750: group or others have access";
  Process daemon(dir, "refused", {VORLU_DIAGD});
  EXPECT_EQ(daemon.Wait(), 1);
  EXPECT_NE(daemon.Err().find("vorlu-diagd: cannot serve on " + Socket() + ": " + why),
            std::string::npos)
      << daemon.Err();
  EXPECT_FALSE(SocketExists());
  Process& run = Client({"run", "T", "Pass"});
  EXPECT_EQ(run.Wait(), 5);
  EXPECT_NE(run.Err().find("vorlu-diag: cannot connect to the diagnostics server on " + Socket() +
                           ": " + why),
            std::string::npos)
      << run.Err();
}

// A server of another user at the socket path: it binds as root and listens as the user
// nobody. It reports through a pipe that it listens, then how many bytes its one client sent.
class Impostor {
 public:
  explicit Impostor(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::alarm(10);  // bounds the child whatever happens
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(fd, 8) != 0) {
        ::_exit(3);
      }
      long total = 0;
      if (::write(fds[1], &total, sizeof total) != sizeof total) ::_exit(3);
      const int client = ::accept(fd, nullptr, nullptr);
      char buffer[256];
      for (ssize_t n; client >= 0 && (n = ::read(client, buffer, sizeof buffer)) > 0;) total += n;
      if (::write(fds[1], &total, sizeof total) != sizeof total) ::_exit(3);
      ::_exit(0);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Impostor() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // The next number it reported within 5 s, -1 when none came.
  long Next() {
    pollfd p{out_, POLLIN, 0};
    long value = -1;
    if (out_ < 0 || ::poll(&p, 1, 5000) != 1 ||
        ::read(out_, &value, sizeof value) != sizeof value) {
      return -1;
    }
    return value;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST_F(Tools, AnImpostorServerOfAnotherUserGetsNoByteAndTheClientSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the impostor as another user";
  Impostor impostor(Socket());
  ASSERT_EQ(impostor.Next(), 0) << "the impostor listens";
  Process& run = Client({"run", "Fuser", "HeaterCheck"});
  EXPECT_EQ(run.Wait(), 5) << run.Out() << run.Err();
  EXPECT_NE(run.Err().find("vorlu-diag: cannot connect to the diagnostics server on " + Socket() +
                           ": the server is not trusted: it runs as user id 65534"),
            std::string::npos)
      << run.Err();
  EXPECT_EQ(run.Out(), "");
  EXPECT_EQ(impostor.Next(), 0) << "bytes the impostor received";
}

TEST_F(Tools, ListAndHelp) {
  Process list(dir, "list", {VORLU_DIAGD, "--catalog", VORLU_TEST_CATALOG, "--list"});
  EXPECT_EQ(list.Wait(), 0);
  EXPECT_NE(list.Out().find("T/Flagged  (0 steps, needs --flag, needs an int parameter)"),
            std::string::npos)
      << list.Out();
  Process builtIn(dir, "builtin", {VORLU_DIAGD, "--list"});
  EXPECT_EQ(builtIn.Wait(), 0);
  EXPECT_NE(builtIn.Out().find("Printhead/NozzleCheck"), std::string::npos);

  for (const auto& [name, args, shows] :
       std::vector<std::tuple<std::string, std::vector<std::string>, std::string>>{
           {"diagd", {VORLU_DIAGD, "--help"}, "--catalog"},
           {"diag", {VORLU_DIAG, "--help"}, "watch"},
           {"run", {VORLU_DIAG, "run", "--help"}, "--input"},
           {"help-run", {VORLU_DIAG, "help", "run"}, "--input"},
           {"stop", {VORLU_DIAG, "stop", "--help"}, "group"},
           {"watch", {VORLU_DIAG, "watch", "--help"}, "--json"}}) {
    Process help(dir, "help-" + name, args);
    EXPECT_EQ(help.Wait(), 0) << name;
    EXPECT_NE(help.Out().find(shows), std::string::npos) << name << ": " << help.Out();
  }
  Process bad(dir, "badoption", {VORLU_DIAGD, "--bogus"});
  EXPECT_EQ(bad.Wait(), 64);
}

}  // namespace
