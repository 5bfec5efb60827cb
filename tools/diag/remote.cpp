#include "remote.h"

#include <vorlu/vorlu.h>

#include <kep/sink.h>
#include <narvo/location.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

namespace remote {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The forward open in this process, for StopNow.
std::mutex gMutex;
Forward* gActive = nullptr;

std::string ReadText(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The last line of ssh's error output that says something: not empty, not a note that a host
// key was added.
std::string LastLine(const std::string& text) {
  std::istringstream lines(text);
  std::string last;
  for (std::string line; std::getline(lines, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line.rfind("Warning: Permanently added", 0) == 0) continue;
    last = line;
  }
  return last;
}

bool Contains(const std::string& text, const char* what) {
  return text.find(what) != std::string::npos;
}

bool IsSocket(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// The program's path when PATH holds an executable of that name.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr && *path != '\0' ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat info;
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// Single quotes for the remote shell.
std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// "15", "0.5": the bound as the user gave it.
std::string Seconds(std::chrono::milliseconds bound) {
  std::ostringstream text;
  text << std::chrono::duration<double>(bound).count();
  return text.str();
}

bool HasControlBytes(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Starts `program` with stdin from /dev/null and stdout and stderr appended to the files. The
// child ignores SIGINT (ssh keeps an ignored SIGINT ignored), so a Ctrl-C at the terminal reaches
// this process only, which ends ssh itself; it gets SIGTERM when this process dies. -1 when it
// could not start.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::string& outPath, const std::string& errPath) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const pid_t parent = ::getpid();
  pid_t pid = -1;
  if (in >= 0 && out >= 0 && err >= 0) pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls: other threads may hold locks.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGQUIT, &action, nullptr);
    action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  for (int fd : {in, out, err}) {
    if (fd >= 0) ::close(fd);
  }
  return pid;
}

// Ends a child: SIGTERM, SIGKILL when it is still there after 2 s; reaps it.
void StopChild(pid_t pid) {
  ::kill(pid, SIGTERM);
  const Clock::time_point until = Clock::now() + 2s;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= until) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

enum class Waited { Ready, Exited, TimedOut, Interrupted };

// Waits until `ready` holds, the child `pid` ends (its exit code in `code`, 128+N for signal
// N), the deadline passes or a stop signal arrives on `signals` (-1: none watched).
Waited WaitFor(pid_t pid, Clock::time_point deadline, int signals,
               const std::function<bool()>& ready, int* code) {
  for (;;) {
    if (ready && ready()) return Waited::Ready;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return Waited::Exited;
    }
    if (Clock::now() >= deadline) return Waited::TimedOut;
    pollfd watch{signals, POLLIN, 0};
    if (::poll(&watch, signals >= 0 ? 1 : 0, 10) > 0) {
      signalfd_siginfo info;
      if (::read(signals, &info, sizeof info) > 0) return Waited::Interrupted;
    }
  }
}

}  // namespace

Forward::~Forward() { Close(); }

void Forward::Close() {
  std::lock_guard<std::mutex> lock(gMutex);
  CloseLocked();
  if (gActive == this) gActive = nullptr;
}

void Forward::CloseLocked() {
  if (master_ > 0) StopChild(master_);
  master_ = -1;
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    dir_.clear();
  }
  if (signals_ >= 0) ::close(signals_);
  signals_ = -1;
}

void StopNow() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gActive != nullptr) gActive->CloseLocked();
  gActive = nullptr;
}

int Forward::Fail(int code, const std::string& text, std::string* error) {
  *error = text;
  Close();
  return code;
}

std::vector<std::string> Forward::SshArgs(const std::vector<std::string>& own) const {
  std::vector<std::string> args = {ssh_};
  // ssh takes the first value it is given for an option: the user's come first.
  for (const std::string& option : options_.sshOptions) {
    args.push_back("-o");
    args.push_back(option);
  }
  args.insert(args.end(), own.begin(), own.end());
  if (!port_.empty()) {
    args.push_back("-p");
    args.push_back(port_);
  }
  args.push_back("--");
  args.push_back(destination_);
  return args;
}

int Forward::Open(const Options& options, bool forward, std::string* error) {
  Close();
  options_ = options;
  deadline_ = Clock::now() + options.bound;

  // [USER@]HOST[:PORT]; a bare IPv6 address (two colons or more) has no port.
  const std::string& given = options.host;
  const std::size_t at = given.rfind('@');
  const std::string user = at == std::string::npos ? "" : given.substr(0, at + 1);
  std::string host = given.substr(at == std::string::npos ? 0 : at + 1);
  port_.clear();
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.find(']');
    if (close != std::string::npos && close + 1 < host.size() && host[close + 1] == ':') {
      port_ = host.substr(close + 2);
    } else if (close == std::string::npos || close + 1 != host.size()) {
      return Fail(kUsage, "--host " + given + ": a bracketed address ends with ] or ]:PORT", error);
    }
    host = host.substr(1, close - 1);
  } else if (host.find(':') != std::string::npos && host.find(':') == host.rfind(':')) {
    port_ = host.substr(host.find(':') + 1);
    host = host.substr(0, host.find(':'));
  }
  const bool portOk = port_.empty() || (port_.size() <= 5 &&
                                        port_.find_first_not_of("0123456789") == std::string::npos &&
                                        std::atoi(port_.c_str()) >= 1 &&
                                        std::atoi(port_.c_str()) <= 65535);
  if (host.empty() || host[0] == '-' || user == "@" || HasControlBytes(given) ||
      given.find(' ') != std::string::npos || !portOk) {
    return Fail(kUsage, "--host wants [USER@]HOST[:PORT], not \"" + given + "\"", error);
  }
  destination_ = user + host;
  if (!options.remoteSocket.empty() &&
      (options.remoteSocket.find(':') != std::string::npos ||
       HasControlBytes(options.remoteSocket))) {
    return Fail(kUsage,
                "--remote-socket " + options.remoteSocket +
                    ": ssh cannot forward to a path with a colon or control characters",
                error);
  }

  ssh_ = FindOnPath("ssh");
  if (ssh_.empty()) {
    return Fail(kSshMissing, "ssh is not installed (no ssh on PATH); install the OpenSSH client",
                error);
  }

  // The private directory: the local socket, ssh's control socket and its error output.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string base = runtime != nullptr && *runtime == '/' ? runtime : "/tmp";
  struct stat info;
  if (::stat(base.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) base = "/tmp";
  std::string pattern = base + "/vorlu-diag-XXXXXX";
  if (::mkdtemp(&pattern[0]) == nullptr) {
    return Fail(kForwardRefused,
                "cannot make a directory in " + base + " for the forward: " + std::strerror(errno),
                error);
  }
  {
    std::lock_guard<std::mutex> lock(gMutex);
    dir_ = pattern;
    gActive = this;
  }

  // SIGINT and SIGTERM end the waits when the caller has blocked them for a thread of its own.
  sigset_t blocked, stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  if (::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) == 0 && sigismember(&blocked, SIGINT) &&
      sigismember(&blocked, SIGTERM)) {
    signals_ = ::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  }

  if (int code = StartMaster(error)) return Fail(code, *error, error);
  remoteSocket_ = options.remoteSocket;
  if (remoteSocket_.empty()) {
    if (int code = AskSocketPath(error)) return Fail(code, *error, error);
  }
  if (forward) {
    if (int code = StartForward(error)) return Fail(code, *error, error);
    if (int code = CheckServer(error)) return Fail(code, *error, error);
  }
  if (signals_ >= 0) ::close(signals_);
  signals_ = -1;
  return 0;
}

int Forward::StartMaster(std::string* error) {
  const std::string control = dir_ + "/ssh.ctl";
  const std::string log = dir_ + "/ssh.log";
  // ssh's own connect bound comes a second after ours, so that a host that does not answer
  // is always reported as missing our bound, not by whichever of the two timers ran first.
  const double left = std::chrono::duration<double>(deadline_ - Clock::now()).count();
  const long seconds = std::max(1L, static_cast<long>(std::ceil(left))) + 1;
  master_ = Spawn(ssh_,
                  SshArgs({"-o", "ConnectTimeout=" + std::to_string(seconds), "-o",
                           "ServerAliveInterval=5", "-o", "ServerAliveCountMax=3", "-o",
                           "ExitOnForwardFailure=yes", "-o", "ControlPersist=no", "-o",
                           "ClearAllForwardings=yes", "-o", "RemoteCommand=none", "-M", "-S",
                           control, "-N"}),
                  "/dev/null", log);
  if (master_ < 0) {
    *error = "cannot start " + ssh_ + ": " + std::strerror(errno);
    return kSshMissing;
  }
  // ssh makes its control socket once it is connected and authenticated. Forwards from the
  // user's configuration are left out: a busy one would end the master (ExitOnForwardFailure).
  int code = 0;
  switch (WaitFor(master_, deadline_, signals_, [&] { return IsSocket(control); }, &code)) {
    case Waited::Ready: return 0;
    case Waited::Interrupted: *error = "interrupted"; return kInterrupted;
    case Waited::TimedOut:
      *error = "no connection to " + options_.host + " within " +
               Seconds(options_.bound) + " s";
      return kUnreachable;
    case Waited::Exited: break;
  }
  master_ = -1;
  if (code == 127) {
    *error = "cannot run " + ssh_;
    return kSshMissing;
  }
  const std::string said = ReadText(log);
  const std::string line = LastLine(said);
  const std::string because = line.empty() ? "ssh exited with " + std::to_string(code) : line;
  if (Contains(said, "Host key verification failed")) {
    const std::string why = LastLine(said.substr(0, said.find("Host key verification failed")));
    *error = "the host key of " + options_.host + " is not trusted: " +
             (why.empty() ? "Host key verification failed." : why);
    return kAuthRefused;
  }
  if (Contains(said, "Permission denied") || Contains(said, "Too many authentication failures") ||
      Contains(said, "No more authentication methods") ||
      Contains(said, "Authentication failed")) {
    *error = options_.host + " refused the authentication: " + because;
    return kAuthRefused;
  }
  if (Contains(said, "command-line line") || Contains(said, "command-line: line") ||
      Contains(said, "Bad configuration option") || Contains(said, "Unsupported option")) {
    *error = "ssh refused an option: " + because;
    return kUsage;
  }
  *error = "cannot reach " + options_.host + ": " + because;
  return kUnreachable;
}

int Forward::RunClient(const std::vector<std::string>& before,
                       const std::vector<std::string>& after, const std::string& name,
                       std::string* out, std::string* err, std::string* error) {
  // Our command, not one from the user's configuration; no terminal.
  std::vector<std::string> own = {"-S", dir_ + "/ssh.ctl", "-o", "ControlMaster=no", "-o",
                                  "RemoteCommand=none", "-o", "RequestTTY=no"};
  own.insert(own.end(), before.begin(), before.end());
  std::vector<std::string> args = SshArgs(own);
  args.insert(args.end(), after.begin(), after.end());
  const std::string outPath = dir_ + "/" + name + ".out";
  const std::string errPath = dir_ + "/" + name + ".err";
  const pid_t pid = Spawn(ssh_, args, outPath, errPath);
  if (pid < 0) {
    *error = "cannot start " + ssh_ + ": " + std::strerror(errno);
    return -1;
  }
  int code = 0;
  const Waited waited = WaitFor(pid, deadline_, signals_, nullptr, &code);
  if (waited != Waited::Exited) StopChild(pid);
  if (waited == Waited::Interrupted) {
    *error = "interrupted";
    return -1;
  }
  if (waited == Waited::TimedOut) {
    *error = "no answer from " + options_.host + " within " +
             Seconds(options_.bound) + " s";
    return -1;
  }
  *out = ReadText(outPath);
  *err = ReadText(errPath);
  return code;
}

int Forward::AskSocketPath(std::string* error) {
  std::string out, err;
  const int code = RunClient({}, {"vorlu-diag socket-path"}, "socket-path", &out, &err, error);
  if (code < 0) return *error == "interrupted" ? kInterrupted : kUnreachable;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (code == 127) {
    *error = options_.host + " has no vorlu-diag to tell its socket path; name the socket with "
                             "--remote-socket PATH";
    return kNoServer;
  }
  if (code == 255) {
    *error = "lost the connection to " + options_.host + ": " + LastLine(err);
    return kUnreachable;
  }
  if (code != 0 || out.empty() || out[0] != '/' || out.find('\n') != std::string::npos ||
      out.find(':') != std::string::npos || HasControlBytes(out)) {
    const std::string why = LastLine(err);
    *error = "vorlu-diag on " + options_.host + " did not tell a socket path we can forward to" +
             (why.empty() ? "" : " (" + why + ")") + "; name the socket with --remote-socket PATH";
    return kNoServer;
  }
  remoteSocket_ = out;
  return 0;
}

int Forward::StartForward(std::string* error) {
  // The runtime finds the local socket where it finds any server's: DIR/NAME.sock.
  ::setenv("NARVO_SOCKET_DIR", dir_.c_str(), 1);
  const std::string local = zelk::proglibs::narvo::ServerSocketPath(options_.serverName);
  std::string out, err;
  const int code =
      RunClient({"-O", "forward", "-L", local + ":" + remoteSocket_}, {}, "forward", &out, &err,
                error);
  if (code < 0) return *error == "interrupted" ? kInterrupted : kUnreachable;
  if (code != 0) {
    *error = "ssh refused the forward to " + remoteSocket_ + " on " + options_.host + ": " +
             LastLine(err);
    return kForwardRefused;
  }
  // Bounded: ssh listens on the local socket once the request has returned.
  int ended = 0;
  switch (WaitFor(master_, deadline_, signals_, [&] { return IsSocket(local); }, &ended)) {
    case Waited::Ready: return 0;
    case Waited::Interrupted: *error = "interrupted"; return kInterrupted;
    case Waited::Exited:
      master_ = -1;
      *error = "lost the connection to " + options_.host + ": " +
               LastLine(ReadText(dir_ + "/ssh.log"));
      return kUnreachable;
    case Waited::TimedOut: break;
  }
  *error = "the forward to " + options_.host + " did not start listening on " + local;
  return kForwardRefused;
}

int Forward::CheckServer(std::string* error) {
  const std::string place = remoteSocket_ + " on " + options_.host;
  // A missing socket is told without a connection (whose failed hello the runtime would trace).
  std::string out, err;
  const int there =
      RunClient({}, {"test -S " + ShellQuoted(remoteSocket_)}, "test", &out, &err, error);
  if (there < 0) return *error == "interrupted" ? kInterrupted : kUnreachable;
  if (there == 1) {
    *error = "no diagnostics server is running on " + options_.host + " (no socket at " +
             remoteSocket_ + ")";
    return kNoServer;
  }
  // The runtime's note on a failed hello stays out of the output: the line below says why.
  kep::SetSink([](const kep::Record&) {});
  const bool answers = zelk::iface::Vorlu::IDiagnosticsManagement::Connect() != nullptr;
  kep::SetSink({});
  if (answers) return 0;
  int status = 0;
  if (::waitpid(master_, &status, WNOHANG) == master_) {
    master_ = -1;
    *error = "lost the connection to " + options_.host + ": " +
             LastLine(ReadText(dir_ + "/ssh.log"));
    return kUnreachable;
  }
  if (Contains(ReadText(dir_ + "/ssh.log"), "open failed")) {
    // sshd answers alike whether its configuration forbids the forward or nothing accepts on
    // the socket any more.
    *error = options_.host + " refused to connect the forward to " + remoteSocket_ +
             " (its sshd forbids stream-local forwarding, or the server there has died)";
    return kForwardRefused;
  }
  *error = "no diagnostics server answers at " + place;
  return kNoServer;
}

}  // namespace remote
