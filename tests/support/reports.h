// Captures the trace library's records for the lifetime of the object.
#ifndef VORLU_TESTS_REPORTS_H
#define VORLU_TESTS_REPORTS_H

#include <kep/sink.h>

#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class CapturedReports {
 public:
  CapturedReports() {
    kep::SetSink([this](const kep::Record& record) {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(record);
    });
  }
  ~CapturedReports() { kep::SetSink(nullptr); }
  CapturedReports(const CapturedReports&) = delete;
  CapturedReports& operator=(const CapturedReports&) = delete;

  std::vector<kep::Record> All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  std::vector<kep::Record> Fatal() const {
    std::vector<kep::Record> out;
    for (const auto& r : All()) {
      if (r.fatal) out.push_back(r);
    }
    return out;
  }
  // Whether a record of `component` has a message containing `text`.
  bool Contains(const std::string& component, const std::string& text) const {
    for (const auto& r : All()) {
      if (r.component == component && r.message.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<kep::Record> records_;
};

// True when `path` names the source unit `unit` (for example "vorlustub"), whatever directory
// prefix the build gave it.
inline bool NamesUnit(const std::string& path, const std::string& unit) {
  std::string want = unit + ".cpp";
  if (path.size() < want.size()) return false;
  if (path.compare(path.size() - want.size(), want.size(), want) != 0) return false;
  return path.size() == want.size() || path[path.size() - want.size() - 1] == '/';
}

}  // namespace testsupport

#endif
