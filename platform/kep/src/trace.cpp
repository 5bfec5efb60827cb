#include <kep/sink.h>
#include <kep/trace.h>

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

struct kep_record {
  kep::Record record;
};

namespace kep {
namespace {

struct Settings {
  int level = 0;
  bool abortOnFatal = false;
  int fd = STDERR_FILENO;
  bool ownsFd = false;
  // The trace file while it could not be opened (no descriptor to be had, say): lines go to
  // standard error meanwhile, and each line tries it again.
  std::string missingFile;
};

// Settings are read once, when the first record needs them. The state is never destroyed:
// threads of other libraries may still write records while the process exits.
struct State {
  std::mutex settingsMutex;
  // Read without a lock on every record; replaced settings are kept, since a reader may hold them.
  std::atomic<const Settings*> settings{nullptr};
  std::vector<std::unique_ptr<const Settings>> retired;  // under settingsMutex
  std::shared_mutex sinkMutex;
  Sink sink;
  std::atomic<bool> haveSink{false};
};

State& state() {
  static State* const instance = new State;
  return *instance;
}

int ParseLevel(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0') return 0;
  if (value > 1000000) return 1000000;
  if (value < -1000000) return -1000000;
  return static_cast<int>(value);
}

int OpenTraceFile(const char* path) {
  return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

const Settings& GetSettings() {
  if (const Settings* current = state().settings.load(std::memory_order_acquire)) return *current;
  std::lock_guard<std::mutex> lock(state().settingsMutex);
  if (const Settings* current = state().settings.load(std::memory_order_acquire)) return *current;
  auto* fresh = new Settings;
  fresh->level = ParseLevel(std::getenv("KEP_TRACE_LEVEL"));
  const char* abortText = std::getenv("KEP_FATAL_ABORT");
  fresh->abortOnFatal = abortText != nullptr && std::string(abortText) == "1";
  const char* file = std::getenv("KEP_TRACE_FILE");
  if (file != nullptr && *file != '\0') {
    int fd = OpenTraceFile(file);
    if (fd >= 0) {
      fresh->fd = fd;
      fresh->ownsFd = true;
    } else {
      fresh->missingFile = file;
    }
  }
  state().settings.store(fresh, std::memory_order_release);
  return *fresh;
}

// Where a line goes: the trace file, opened now if it could not be before.
int OutputFd() {
  const Settings& settings = GetSettings();
  if (settings.missingFile.empty()) return settings.fd;
  std::lock_guard<std::mutex> lock(state().settingsMutex);
  const Settings* current = state().settings.load(std::memory_order_acquire);
  if (current == nullptr) return STDERR_FILENO;  // being read again
  if (current->missingFile.empty()) return current->fd;
  const int fd = OpenTraceFile(current->missingFile.c_str());
  if (fd < 0) return current->fd;
  auto* fresh = new Settings(*current);
  fresh->fd = fd;
  fresh->ownsFd = true;
  fresh->missingFile.clear();
  state().settings.store(fresh, std::memory_order_release);
  state().retired.emplace_back(current);
  return fd;
}

void AppendEscaped(std::string& out, const std::string& text) {
  static const char hex[] = "0123456789abcdef";
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
}

long long NowMicros() {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

void WriteAll(int fd, const std::string& line) {
  // O_APPEND and one write per line keep lines of many threads and processes whole.
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

// Writes the record as one line. Never throws: a line that cannot be made (no memory, or a sink
// that throws) is lost, and the caller, which may be C, goes on.
void Emit(kep_record* handle, const char* file, int line, const char* function,
          const char* component) noexcept try {
  Record& record = handle->record;
  record.file = file != nullptr ? file : "";
  record.line = line;
  record.function = function != nullptr ? function : "";
  record.component = component != nullptr ? component : "";
  if (state().haveSink.load(std::memory_order_acquire)) {
    std::shared_lock<std::shared_mutex> lock(state().sinkMutex);
    if (state().sink) {
      state().sink(record);
      return;
    }
  }
  std::string text = FormatLine(record, NowMicros(), static_cast<long>(::getpid()));
  text += '\n';
  WriteAll(OutputFd(), text);
} catch (...) {
}

// $KEP_FATAL_ABORT is 1; read from the environment itself should the settings not be had.
bool AbortOnFatal() noexcept {
  try {
    return GetSettings().abortOnFatal;
  } catch (...) {
    const char* text = std::getenv("KEP_FATAL_ABORT");
    return text != nullptr && std::strcmp(text, "1") == 0;
  }
}

kep_record* NewRecord(bool fatal, int errorNumber, std::string message) {
  auto* handle = new (std::nothrow) kep_record;
  if (handle == nullptr) return nullptr;
  handle->record.fatal = fatal;
  handle->record.errorNumber = errorNumber;
  handle->record.message = std::move(message);
  return handle;
}

}  // namespace

void SetSink(Sink newSink) {
  State& s = state();
  std::unique_lock<std::shared_mutex> lock(s.sinkMutex);
  s.sink = std::move(newSink);
  s.haveSink.store(static_cast<bool>(s.sink), std::memory_order_release);
}

std::string FormatLine(const Record& record, long long unixMicros, long pid) {
  time_t seconds = static_cast<time_t>(unixMicros / 1000000);
  long micros = static_cast<long>(unixMicros % 1000000);
  struct tm utc;
  ::gmtime_r(&seconds, &utc);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
  std::string out = stamp;
  out += ' ';
  out += std::to_string(pid);
  if (record.fatal) {
    out += " FATAL ";
    out += std::to_string(record.errorNumber);
  } else {
    out += " TRACE";
  }
  out += ' ';
  out += record.component;
  out += ' ';
  out += record.file;
  out += ':';
  out += std::to_string(record.line);
  out += ' ';
  out += record.function;
  out += ": ";
  AppendEscaped(out, record.message);
  return out;
}

void ReloadEnvironment() {
  std::lock_guard<std::mutex> lock(state().settingsMutex);
  const Settings* old = state().settings.exchange(nullptr, std::memory_order_acq_rel);
  if (old == nullptr) return;
  if (old->ownsFd) ::close(old->fd);
  state().retired.emplace_back(old);
}

}  // namespace kep

extern "C" {

// None of these throws: where memory runs out, a record is not made (a null handle) or its line
// is lost.
int trace_enabled(int level) {
  try {
    return level <= kep::GetSettings().level ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

kep_record* kep_trc_msg(const char* text) {
  try {
    return kep::NewRecord(false, 0, text != nullptr ? text : "");
  } catch (...) {
    return nullptr;
  }
}

void kep_trc_log(const char* file, int line, const char* function, const char* component,
                 kep_record* handle) {
  if (handle == nullptr) return;
  kep::Emit(handle, file, line, function, component);
  delete handle;
}

kep_record* kep_sds_fatal(int severity, int errorNumber, const char* format, ...) {
  (void)severity;
  std::string message;
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    bool made = true;
    try {
      if (length > 0) {
        message.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(&message[0], message.size(), format, again);
        message.resize(static_cast<size_t>(length));
      }
    } catch (...) {
      made = false;
    }
    va_end(again);
    if (!made) return nullptr;
  }
  return kep::NewRecord(true, errorNumber, std::move(message));
}

void kep_sds_log(const char* file, int line, const char* function, const char* component,
                 kep_record* handle) {
  if (handle == nullptr) return;
  kep::Emit(handle, file, line, function, component);
  delete handle;
  if (kep::AbortOnFatal()) std::abort();
}

}  // extern "C"
