// The exit codes of vorlu-diag and vorlu-diagd, in one place: the man pages and the README list
// them, and scripts rely on them.
#ifndef VORLU_TOOLS_COMMON_EXITCODES_H
#define VORLU_TOOLS_COMMON_EXITCODES_H

namespace toolsupport {

enum ExitCode : int {
  kDone = 0,           // the test ended DONE (stop: stopped; watch: interrupted)
  kFailed = 1,         // the test ended FAILED, also after a stop; stop: it was not running
  kTimeout = 2,        // the test ended TIMEOUT, or --timeout passed
  kRestart = 3,        // the test ended RESTART_TEST
  kRefused = 4,        // the start was refused
  kNoServer = 5,       // no server, the connection was lost, or the server refused this client
  kSshMissing = 6,     // --host: no ssh to run
  kUnreachable = 7,    // --host: the host cannot be reached
  kAuthRefused = 8,    // --host: authentication refused, or the host key not trusted
  kForwardRefused = 9, // --host: the host refused the forward
  kUsage = 64,         // usage error
  kInterrupted = 130,  // SIGINT or SIGTERM (128 + SIGINT), a started test stopped first
  kBrokenPipe = 141,   // standard output was closed (128 + SIGPIPE), a started test stopped
};

}  // namespace toolsupport

#endif
