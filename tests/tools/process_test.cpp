// vorlu-diagd and vorlu-diag as processes over the real library and runtime. Every test has its
// own socket directory, waits with a bound, and reaps every process it started.
#include <emulator.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A started program; its output goes to files beside the socket.
class Process {
 public:
  Process(const std::string& dir, const std::string& name, const std::vector<std::string>& args,
          bool closedStdin = true)
      : out_(dir + "/" + name + ".out"), err_(dir + "/" + name + ".err") {
    std::vector<std::string> env = {"NARVO_SOCKET_DIR=" + dir, "PATH=/usr/bin:/bin"};
    // The runtime's spinning setting reaches the tools, so that they run both ways too.
    if (const char* spin = std::getenv("NARVO_SPIN")) env.push_back(std::string("NARVO_SPIN=") + spin);
    const std::vector<std::string> command = testsupport::Emulated(args);
    pid_ = ::fork();
    if (pid_ == 0) {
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
      ::dup2(out, 1);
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

  void StartServer(std::vector<std::string> extra = {"--catalog", VORLU_TEST_CATALOG}) {
    std::vector<std::string> args = {VORLU_DIAGD};
    args.insert(args.end(), extra.begin(), extra.end());
    server = std::make_unique<Process>(dir, "server", args);
    ASSERT_TRUE(server->WaitForOutput("serving")) << server->Err();
  }

  // Starts vorlu-diag with `args`; the process stays owned by the fixture.
  Process& Client(const std::vector<std::string>& args) {
    std::vector<std::string> all = {VORLU_DIAG};
    all.insert(all.end(), args.begin(), args.end());
    clients.push_back(
        std::make_unique<Process>(dir, "client" + std::to_string(clients.size()), all));
    return *clients.back();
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
        RunCase{"missing_name", {"run", "T"}, 64, "name is required"},
        RunCase{"no_command", {}, 64, "subcommand is required"}),
    [](const auto& param) { return std::string(param.param.name); });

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
  EXPECT_NE(run.Err().find("connection to the diagnostics server lost"), std::string::npos)
      << run.Err();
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
