// Fatal reports and trace lines of the library: error number 11504, component "VORLU".
#ifndef VORLU_SRC_REPORT_H
#define VORLU_SRC_REPORT_H

#include <kep/trace.h>

namespace zelk {
namespace iface {
namespace Vorlu {
namespace detail {

constexpr const char* kComponent = "VORLU";
constexpr int kErrorNumber = 11504;

// `message` is passed as an argument, never as the format, so a '%' in it is written as it is.
inline void ReportFatal(const char* file, int line, const char* function, const char* message) {
  kep_sds_log(file, line, function, kComponent, kep_sds_fatal(1, kErrorNumber, "%s", message));
}

// An entry line with an empty message, when level-2 tracing is on.
inline void TraceEntry(const char* file, int line, const char* function) {
  if (trace_enabled(2) == 0) return;
  kep_trc_log(file, line, function, kComponent, kep_trc_msg(""));
}

}  // namespace detail
}  // namespace Vorlu
}  // namespace iface
}  // namespace zelk

#endif
