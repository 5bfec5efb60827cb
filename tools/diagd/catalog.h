// The simulated tests that vorlu-diagd offers: built in, or read from a JSON file.
#ifndef VORLU_TOOLS_DIAGD_CATALOG_H
#define VORLU_TOOLS_DIAGD_CATALOG_H

#include <vorlu/enums.h>
#include <vorlu/testvalue.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace diagd {

namespace Vorlu = zelk::iface::Vorlu;
using Millis = std::chrono::milliseconds;

// Names of the values through which a simulated test tells its observers that it waits for
// sendTestInput or setTestMedia: a testValueChanged with the prompt as its string value.
inline constexpr const char* kAwaitingInput = "awaiting_input";
inline constexpr const char* kAwaitingMedia = "awaiting_media";

enum class StepKind {
  Message,   // testMessage(text)
  Value,     // testValueChanged(text, value)
  Progress,  // testValueChanged("progress", n) for n = from, from+step, ... to, `pause` apart
  Request,   // testValueRequested(text, value), then wait for setTestValue(text, ...)
  Input,     // announce kAwaitingInput(text), then wait for sendTestInput
  Media,     // announce kAwaitingMedia(text), then wait for setTestMedia
  Pause,     // wait `pause`
  End,       // end the test with `reason`
};

struct Step {
  StepKind kind = StepKind::Message;
  std::string text;                      // message; value or request name; input/media prompt
  Vorlu::TestValue value;                // Value; Request: the type asked for and a hint
  std::optional<Vorlu::TestValue> expect;  // Request: the answer must equal this
  std::vector<std::string> accept;       // Input: the accepted answers (empty: any)
  std::string mediaName;                 // Media: the medium name required (empty: any)
  int from = 0, to = 100, step = 10;     // Progress
  Millis pause{0};                       // Progress, Pause
  Vorlu::TestEndedReason reason = Vorlu::TESTENDEDREASON_DONE;  // End
};

struct Preconditions {
  bool flag = false;                         // startTest's flag must be true
  std::optional<Vorlu::TestValueType> parameter;  // the parameter must hold a value of this kind
  std::vector<std::string> notRunning;       // "GROUP/NAME" of tests that must not be running
};

struct TestDefinition {
  std::string group;
  std::string name;
  std::string description;
  std::optional<Millis> timeLimit;  // ends the test with TESTENDEDREASON_TIMEOUT
  Preconditions preconditions;
  std::vector<Step> steps;          // a test whose steps run out ends with TESTENDEDREASON_DONE

  std::string Key() const { return group + "/" + name; }
};

// A catalog file that cannot be used; what() reads "FILE:LINE: problem".
class CatalogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Catalog {
 public:
  Catalog() = default;
  explicit Catalog(std::vector<TestDefinition> tests);

  // The tests every vorlu-diagd knows without a catalog file.
  static Catalog BuiltIn();
  // Reads a catalog file; throws CatalogError naming the file and line of the first problem.
  static Catalog Load(const std::string& path);
  // Reads catalog text; `source` names it in errors.
  static Catalog Parse(const std::string& text, const std::string& source);

  // The test GROUP/NAME, or null.
  const TestDefinition* Find(const std::string& group, const std::string& name) const;
  const std::vector<TestDefinition>& Tests() const { return tests_; }

 private:
  std::vector<TestDefinition> tests_;
};

// One line per test for --list.
std::string Describe(const TestDefinition& test);

}  // namespace diagd

#endif
