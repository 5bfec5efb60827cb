// Reaching a diagnostics server on another machine through OpenSSH: a master `ssh` connection
// of this process's own, a stream-local forward from a socket in a private 0700 directory to the
// server's socket there, and the runtime pointed at that directory (NARVO_SOCKET_DIR), so that
// the connection is made as it would be locally.
//
// Thread rules: one thread opens and closes a Forward, before and after the runtime is used
// through it (Open sets NARVO_SOCKET_DIR, so no other thread may read the environment then).
// StopNow may be called from any thread, also while that thread is inside a call.
#ifndef VORLU_TOOLS_DIAG_REMOTE_H
#define VORLU_TOOLS_DIAG_REMOTE_H

#include "../common/exitcodes.h"

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace remote {

// A failed Open ends with one of the tools' exit codes: kNoServer, kSshMissing, kUnreachable,
// kAuthRefused, kForwardRefused, kUsage or kInterrupted.
using toolsupport::kAuthRefused;
using toolsupport::kForwardRefused;
using toolsupport::kInterrupted;
using toolsupport::kNoServer;
using toolsupport::kSshMissing;
using toolsupport::kUnreachable;
using toolsupport::kUsage;

struct Options {
  std::string host;                     // [USER@]HOST[:PORT], an IPv6 address in brackets
  std::vector<std::string> sshOptions;  // each passed as `-o OPTION`, before our own
  std::string remoteSocket;             // empty: ask `vorlu-diag socket-path` on the host
  std::string serverName = "VORLU";     // the local socket is DIR/NAME.sock
  std::chrono::milliseconds bound{15000};  // for all of Open
};

class Forward {
 public:
  Forward() = default;
  Forward(const Forward&) = delete;
  Forward& operator=(const Forward&) = delete;
  // Stops ssh and removes the directory.
  ~Forward();

  // Connects to the host and learns the remote socket; with `forward`, also forwards the local
  // socket to it, sets NARVO_SOCKET_DIR and checks that a server answers there. 0, or an exit
  // code above with `error` a line saying what is wrong; nothing is left running then. SIGINT and
  // SIGTERM, when the caller blocks them, end the wait with kInterrupted.
  int Open(const Options& options, bool forward, std::string* error);
  // Stops ssh by its pid (SIGTERM, then SIGKILL after 2 s) and removes the directory. Idempotent.
  void Close();

  const std::string& RemoteSocket() const { return remoteSocket_; }
  const std::string& Dir() const { return dir_; }
  pid_t SshPid() const { return master_; }

 private:
  int Fail(int code, const std::string& text, std::string* error);
  int StartMaster(std::string* error);
  int AskSocketPath(std::string* error);
  int StartForward(std::string* error);
  int CheckServer(std::string* error);
  // Runs a client of the master with `args` after the destination; its exit code, or -1 when
  // it did not end in time or was interrupted (`error` set).
  int RunClient(const std::vector<std::string>& before, const std::vector<std::string>& after,
                const std::string& name, std::string* out, std::string* err, std::string* error);
  std::vector<std::string> SshArgs(const std::vector<std::string>& own) const;
  void CloseLocked();
  friend void StopNow();

  Options options_;
  std::string destination_, port_;
  std::string ssh_;  // the ssh program found on PATH
  std::string dir_;
  std::string remoteSocket_;
  pid_t master_ = -1;
  int signals_ = -1;  // signalfd of the stop signals while Open runs
  std::chrono::steady_clock::time_point deadline_;
};

// Closes the forward that is open in this process, if any: for a thread that ends the process
// without unwinding.
void StopNow();

}  // namespace remote

#endif
