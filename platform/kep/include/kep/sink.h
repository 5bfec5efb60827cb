// Receiving trace records inside the process instead of as lines in a file.
#ifndef KEP_SINK_H
#define KEP_SINK_H

#include <kep/trace.h>

#include <functional>
#include <string>

namespace kep {

struct Record {
  bool fatal = false;    // a fatal report, else a trace line
  int errorNumber = 0;   // fatal reports only
  std::string file;
  int line = 0;
  std::string function;
  std::string component;
  std::string message;   // as formatted, not escaped
};

using Sink = std::function<void(const Record&)>;

// While a sink is set, every record goes to it (on the thread that logs it) and none is written
// out. An empty sink restores the normal output. The sink may be called from several threads at
// once and must not log itself.
KEP_API void SetSink(Sink sink);

// The line that would be written for `record` at the given time and process (no line end).
KEP_API std::string FormatLine(const Record& record, long long unixMicros, long pid);

// Forget the settings read from the environment, so the next record reads them afresh.
KEP_API void ReloadEnvironment();

}  // namespace kep

#endif
