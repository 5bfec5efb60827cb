/*
 * Turns a JSON catalog of diagnostic tests, built in or read from a path, into checked
 * TestDefinition values, or throws a CatalogError that names the source and a line. Load and
 * BuiltIn both end in Parse, which runs the JSON parser over an iterator that counts lines. The
 * parser's callbacks use that count to build the document and, beside it, a map from the path of a
 * value to its line. Reader then walks the finished document, building the same paths as it goes,
 * so that a rule broken long after parsing can still be reported with its line. The first problem
 * ends the work; no partial catalog is returned.
 */
#include "catalog.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace diagd {

namespace {

using nlohmann::json;

// The built-in tests, in the catalog file format.
constexpr const char* kBuiltIn = R"json({
  "tests": [
    {"group": "Engine", "name": "SelfTest", "description": "quick check that passes",
     "steps": [
       {"message": "checking controller memory"},
       {"value": "memory_mb", "int": 512},
       {"message": "controller ok"}
     ]},
    {"group": "Printhead", "name": "NozzleCheck", "description": "long test with progress",
     "steps": [
       {"message": "firing every nozzle"},
       {"progress": {"from": 0, "to": 100, "step": 10, "pause_ms": 150}},
       {"value": "missing_nozzles", "int": 0}
     ]},
    {"group": "Printhead", "name": "Clean", "description": "cleaning; needs the flag (service mode) and no nozzle check running",
     "preconditions": {"flag": true, "not_running": ["Printhead/NozzleCheck"]},
     "steps": [
       {"message": "wiping the heads"},
       {"pause_ms": 300}
     ]},
    {"group": "Panel", "name": "KeyTest", "description": "asks for input: answer ok",
     "steps": [
       {"message": "press every key on the panel"},
       {"input": "type ok when all keys responded", "accept": ["ok"]},
       {"message": "keys confirmed"}
     ]},
    {"group": "Feeder", "name": "Calibrate", "description": "requests the tray offset (int)",
     "steps": [
       {"message": "measuring the tray"},
       {"request": "tray_offset", "int": 0},
       {"message": "offset stored"}
     ]},
    {"group": "Feeder", "name": "MediaCheck", "description": "waits for media to be set",
     "steps": [
       {"media": "load paper in tray 1 and set its media"},
       {"message": "media accepted"}
     ]},
    {"group": "Fuser", "name": "HeaterCheck", "description": "a test that fails",
     "steps": [
       {"message": "heating the fuser"},
       {"value": "temperature", "int": 92},
       {"message": "fuser did not reach 180 C"},
       {"end": "FAILED"}
     ]},
    {"group": "Scanner", "name": "LampWarmup", "description": "times out after 1 s",
     "time_limit_ms": 1000,
     "steps": [
       {"message": "waiting for the lamp"},
       {"pause_ms": 60000}
     ]},
    {"group": "Engine", "name": "Firmware", "description": "ends asking for a restart",
     "steps": [
       {"message": "firmware updated"},
       {"end": "RESTART_TEST"}
     ]}
  ]
})json";

// An input iterator over text that counts the line feeds it has passed, so the parser's
// callbacks can tell where they are.
class LineCountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The counter belongs to the caller, who sets it to the number of the first line. Text and
  // counter must both outlive the iterator and its copies.
  LineCountingIterator(const char* at, int* line) : at_(at), line_(line) {}
  reference operator*() const { return *at_; }
  LineCountingIterator& operator++() {
    if (*at_ == '\n') ++*line_;
    ++at_;
    return *this;
  }
  LineCountingIterator operator++(int) {
    LineCountingIterator before = *this;
    ++*this;
    return before;
  }
  // Only the position is compared; the end iterator shares the counter and has no count of its
  // own.
  bool operator==(const LineCountingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const LineCountingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  // A pointer, because sax_parse takes its iterators by value: a count kept inside a copy would
  // not reach the callbacks.
  int* line_;
};

// Builds the document and remembers the line of every value, by JSON pointer.
class LineRecordingSax : public nlohmann::json_sax<json> {
 public:
  LineRecordingSax(const int* line, std::map<std::string, int>* lines)
      : line_(line), lines_(lines) {}

  // Holds the result after a successful parse. stack_ points into it, so this object must stay
  // where it is while parsing runs.
  json root;
  std::string error;
  int errorLine = 0;

  bool null() override { return Add(json(nullptr)); }
  bool boolean(bool value) override { return Add(json(value)); }
  bool number_integer(number_integer_t value) override { return Add(json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return Add(json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return Add(json(value)); }
  bool string(string_t& value) override { return Add(json(value)); }
  bool binary(binary_t& value) override { return Add(json(value)); }
  bool start_object(std::size_t) override { return Open(json::object()); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(json::array()); }
  bool end_array() override { return Close(); }
  // The value follows in a later callback. A member is thus recorded with the line of its key,
  // also when the value begins further down.
  bool key(string_t& value) override {
    key_ = value;
    (*lines_)[paths_.back() + "/" + value] = *line_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& problem) override {
    error = problem.what();
    // "[json.exception.parse_error.101] parse error at line 3, column 4: syntax error ..."
    const std::size_t colon = error.find(": ");
    // Drops the library's own position, since Parse puts source and line in front: the example
    // above becomes "syntax error ...". A message without ": " is kept whole.
    if (colon != std::string::npos) error = error.substr(colon + 2);
    errorLine = *line_;
    // Returning false makes sax_parse stop and return false, on which Parse throws.
    return false;
  }

 private:
  // Places a value in the current container and returns where it now lives.
  json* Place(json value, std::string* path) {
    // With no container open this is the top-level value. Its path is the empty string, the prefix
    // from which the other paths grow.
    if (stack_.empty()) {
      root = std::move(value);
      *path = "";
      return &root;
    }
    // The pointers in stack_ stay valid because only the innermost open container is added to. An
    // array can move its elements when it grows, but by then the child that was open inside it has
    // been closed and popped.
    json& parent = *stack_.back();
    // An element has no key() call before it, so its line is recorded here. The size before the
    // push is its index: the first test becomes /tests/0.
    if (parent.is_array()) {
      *path = paths_.back() + "/" + std::to_string(parent.size());
      parent.push_back(std::move(value));
      (*lines_)[*path] = *line_;
      return &parent.back();
    }
    *path = paths_.back() + "/" + key_;
    // A key repeated in one object replaces the earlier value, and key() has by then replaced its
    // line too.
    parent[key_] = std::move(value);
    return &parent[key_];
  }
  bool Add(json value) {
    std::string path;
    Place(std::move(value), &path);
    return true;
  }
  bool Open(json container) {
    std::string path;
    json* placed = Place(std::move(container), &path);
    // Only the top-level container has an empty path. It has neither key nor index, so nothing
    // else would record its line; nested containers already have theirs.
    if (path.empty()) (*lines_)[path] = *line_;
    stack_.push_back(placed);
    paths_.push_back(path);
    return true;
  }
  // Both stacks shrink together, which makes the enclosing container the target of the next value
  // again.
  bool Close() {
    stack_.pop_back();
    paths_.pop_back();
    return true;
  }

  const int* line_;
  std::map<std::string, int>* lines_;
  // The open containers, outermost first. paths_ runs parallel to it: paths_[i] is the path of
  // *stack_[i].
  std::vector<json*> stack_;
  std::vector<std::string> paths_;
  // The latest key read. Place uses it up before the keys of a nested object can overwrite it.
  std::string key_;
};

// Turns the document into tests, checking every field; errors name the line of the culprit.
class Reader {
 public:
  Reader(std::string source, std::map<std::string, int> lines)
      : source_(std::move(source)), lines_(std::move(lines)) {}

  // Entries are added in document order or the call throws, so an index into result is also the
  // index in the "tests" array. The second loop relies on this to build its paths.
  std::vector<TestDefinition> Tests(const json& root) {
    Fields(root, "", "the catalog", {"tests"});
    const json& tests = Member(root, "", "tests");
    if (!tests.is_array()) Fail("/tests", "\"tests\" must be an array of tests");
    std::vector<TestDefinition> result;
    std::set<std::string> keys;
    for (std::size_t i = 0; i < tests.size(); ++i) {
      const std::string at = "/tests/" + std::to_string(i);
      result.push_back(Test(tests[i], at));
      if (!keys.insert(result.back().Key()).second) {
        Fail(at, "test " + result.back().Key() + " is defined twice");
      }
    }
    // Runs only when the keys of all tests are known, so a test may name one that is defined
    // further down.
    for (std::size_t i = 0; i < result.size(); ++i) {
      for (std::size_t j = 0; j < result[i].preconditions.notRunning.size(); ++j) {
        const std::string& other = result[i].preconditions.notRunning[j];
        if (!keys.count(other)) {
          Fail("/tests/" + std::to_string(i) + "/preconditions/not_running/" + std::to_string(j),
               "not_running names " + other + ", which is not in the catalog");
        }
      }
    }
    return result;
  }

  // Callers depend on this never returning: the code after a failed check assumes that the check
  // held, and Type has no return after its last call.
  [[noreturn]] void Fail(const std::string& path, const std::string& problem) const {
    // The line of the value, else of the nearest enclosing one that has a line.
    std::string at = path;
    int line = 1;
    // Cuts one path component per round, as from /tests/2/name to /tests/2, and ends at the empty
    // path at the latest. The path must be empty or begin with '/': without a slash, rfind finds
    // nothing, substr gives the same text back and the loop would not end.
    for (;;) {
      auto found = lines_.find(at);
      if (found != lines_.end()) {
        line = found->second;
        break;
      }
      if (at.empty()) break;
      at = at.substr(0, at.rfind('/'));
    }
    throw CatalogError(source_ + ":" + std::to_string(line) + ": " + problem);
  }

 private:
  // Fields comes first, so the lines after it can take node for an object with known names only.
  // Optional fields that are absent leave the defaults of TestDefinition in place.
  TestDefinition Test(const json& node, const std::string& at) {
    Fields(node, at, "a test",
           {"group", "name", "description", "time_limit_ms", "preconditions", "steps"});
    TestDefinition test;
    test.group = Text(node, at, "group");
    test.name = Text(node, at, "name");
    if (test.group.empty() || test.name.empty()) Fail(at, "group and name must not be empty");
    // Tests are referred to as GROUP/NAME. With a slash allowed in groups, A/B/C could mean group
    // A/B with name C or group A with name B/C. A name may contain one, as the first slash ends
    // the group.
    if (test.group.find('/') != std::string::npos) Fail(at + "/group", "a group has no '/'");
    if (node.contains("description")) test.description = Text(node, at, "description");
    // The minimum is 1, so a limit of 0 is refused; a test without a limit leaves the field out.
    if (node.contains("time_limit_ms")) test.timeLimit = Millis(Count(node, at, "time_limit_ms", 1));
    if (node.contains("preconditions")) {
      const std::string where = at + "/preconditions";
      const json& p = node["preconditions"];
      Fields(p, where, "preconditions", {"flag", "parameter", "not_running"});
      if (p.contains("flag")) {
        if (!p["flag"].is_boolean()) Fail(where + "/flag", "\"flag\" must be true or false");
        test.preconditions.flag = p["flag"].get<bool>();
      }
      if (p.contains("parameter")) test.preconditions.parameter = Type(p, where, "parameter");
      if (p.contains("not_running")) {
        const json& list = p["not_running"];
        if (!list.is_array()) Fail(where + "/not_running", "\"not_running\" must be a list");
        for (std::size_t i = 0; i < list.size(); ++i) {
          if (!list[i].is_string()) {
            Fail(where + "/not_running/" + std::to_string(i), "expected \"GROUP/NAME\"");
          }
          // Whether such a test exists cannot be told yet; Tests checks it after the last one is
          // read.
          test.preconditions.notRunning.push_back(list[i].get<std::string>());
        }
      }
    }
    // The list is required but may be empty, which gives a test with no steps.
    const json& steps = Member(node, at, "steps");
    if (!steps.is_array()) Fail(at + "/steps", "\"steps\" must be an array of steps");
    for (std::size_t i = 0; i < steps.size(); ++i) {
      test.steps.push_back(StepOf(steps[i], at + "/steps/" + std::to_string(i)));
    }
    return test;
  }

  // The kind of a step is told by which key it has, not by a type field. A new kind needs an entry
  // in this table, a case in the switch and its name in the error text below.
  Step StepOf(const json& node, const std::string& at) {
    if (!node.is_object()) Fail(at, "a step must be an object");
    static const std::vector<std::pair<const char*, StepKind>> kinds = {
        {"message", StepKind::Message}, {"value", StepKind::Value},
        {"progress", StepKind::Progress}, {"request", StepKind::Request},
        {"input", StepKind::Input},     {"media", StepKind::Media},
        {"pause_ms", StepKind::Pause},  {"end", StepKind::End}};
    const char* kindName = nullptr;
    Step step;
    for (const auto& [name, kind] : kinds) {
      // The loop goes on after a match in order to catch a second kind: {"message": "x",
      // "pause_ms": 5} fails with "not both message and pause_ms". The "pause_ms" of a progress
      // step does not clash, as it lies inside the "progress" object.
      if (!node.contains(name)) continue;
      if (kindName) Fail(at, std::string("a step is one of its kinds, not both ") + kindName +
                                 " and " + name);
      kindName = name;
      step.kind = kind;
    }
    // Checked before Fields, since the allowed fields depend on the kind. A misspelt {"mesage":
    // "x"} therefore ends up here, and the error shows what was found: "mesage".
    if (!kindName) {
      std::string found;
      for (const auto& item : node.items()) found += " \"" + item.key() + "\"";
      Fail(at, "a step needs one of message, value, progress, request, input, media, "
               "pause_ms, end; found" + (found.empty() ? std::string(" nothing") : found));
    }
    switch (step.kind) {
      case StepKind::Message:
        Fields(node, at, "a message step", {"message"});
        step.text = Text(node, at, "message");
        break;
      case StepKind::Value:
        Fields(node, at, "a value step", {"value", "int", "string"});
        step.text = Text(node, at, "value");
        step.value = ValueOf(node, at, false);
        // The value step must carry something to report. A request may do without, as its "int" or
        // "string" is only a hint.
        if (!step.value.hasIntValue() && !step.value.hasStringValue()) {
          Fail(at, "a value step needs \"int\" or \"string\"");
        }
        break;
      case StepKind::Progress: {
        Fields(node, at, "a progress step", {"progress"});
        const std::string where = at + "/progress";
        const json& p = node["progress"];
        Fields(p, where, "progress", {"from", "to", "step", "pause_ms"});
        if (p.contains("from")) step.from = Int(p, where, "from");
        if (p.contains("to")) step.to = Int(p, where, "to");
        // At least 1, so that the progress moves on with each step.
        if (p.contains("step")) step.step = Count(p, where, "step", 1);
        if (p.contains("pause_ms")) step.pause = Millis(Count(p, where, "pause_ms", 0));
        // Compared after both fields are read, so that a given bound is also held against the
        // default of an omitted one. Equal bounds pass.
        if (step.from > step.to) Fail(where, "progress goes up: \"from\" is above \"to\"");
        break;
      }
      case StepKind::Request:
        Fields(node, at, "a request step", {"request", "type", "int", "string", "expect"});
        step.text = Text(node, at, "request");
        step.value = ValueOf(node, at, true);
        if (node.contains("expect")) {
          const json& e = node["expect"];
          // ValueOf has settled the type by now, from "type" or the hint. With {"request": "x",
          // "string": "a"} the type is string, and an "expect" of 5 is refused.
          const bool wantInt = step.value.getType() == Vorlu::TESTVALUETYPE_INT_TYPE;
          if (wantInt ? !e.is_number_integer() : !e.is_string()) {
            Fail(at + "/expect", std::string("\"expect\" must be ") +
                                     (wantInt ? "an integer" : "a string") +
                                     ", the type requested");
          }
          step.expect = wantInt ? Vorlu::TestValue(Vorlu::TESTVALUETYPE_INT_TYPE, std::nullopt,
                                                   Int(node, at, "expect"))
                                : Vorlu::TestValue(Vorlu::TESTVALUETYPE_STRING_TYPE,
                                                   e.get<std::string>(), std::nullopt);
        }
        break;
      case StepKind::Input:
        Fields(node, at, "an input step", {"input", "accept"});
        step.text = Text(node, at, "input");
        if (node.contains("accept")) {
          const json& list = node["accept"];
          // As an empty list is refused, an empty step.accept can only mean that the field was
          // left out.
          if (!list.is_array() || list.empty()) {
            Fail(at + "/accept", "\"accept\" must be a non-empty list of texts");
          }
          for (std::size_t i = 0; i < list.size(); ++i) {
            if (!list[i].is_string()) Fail(at + "/accept/" + std::to_string(i), "expected a text");
            step.accept.push_back(list[i].get<std::string>());
          }
        }
        break;
      case StepKind::Media:
        Fields(node, at, "a media step", {"media", "name"});
        step.text = Text(node, at, "media");
        if (node.contains("name")) step.mediaName = Text(node, at, "name");
        break;
      case StepKind::Pause:
        Fields(node, at, "a pause step", {"pause_ms"});
        step.pause = Millis(Count(node, at, "pause_ms", 0));
        break;
      case StepKind::End: {
        Fields(node, at, "an end step", {"end"});
        const std::string reason = Text(node, at, "end");
        static const std::vector<std::pair<const char*, Vorlu::TestEndedReason>> reasons = {
            {"DONE", Vorlu::TESTENDEDREASON_DONE},
            {"FAILED", Vorlu::TESTENDEDREASON_FAILED},
            {"TIMEOUT", Vorlu::TESTENDEDREASON_TIMEOUT},
            {"RESTART_TEST", Vorlu::TESTENDEDREASON_RESTART_TEST}};
        // Needed because an unmatched text leaves step.reason at its default, which cannot be told
        // from a chosen value. The comparison is exact, so "done" is refused. The error text
        // repeats the names in the table and must grow with it.
        bool known = false;
        for (const auto& [name, value] : reasons) {
          if (reason == name) {
            step.reason = value;
            known = true;
          }
        }
        if (!known) {
          Fail(at + "/end", "unknown end reason \"" + reason +
                                "\" (DONE, FAILED, TIMEOUT or RESTART_TEST)");
        }
        break;
      }
    }
    return step;
  }

  // The value of a value or request step: "int" and/or "string", or for a request "type" alone.
  Vorlu::TestValue ValueOf(const json& node, const std::string& at, bool request) {
    Vorlu::TestValue value;
    // A string hint also makes the type string, even with "int" beside it; an explicit "type" of a
    // request comes later and has the last word.
    if (node.contains("string")) {
      value.setType(Vorlu::TESTVALUETYPE_STRING_TYPE);
      value.setStringValue(Text(node, at, "string"));
    }
    if (node.contains("int")) value.setIntValue(Int(node, at, "int"));
    if (request && node.contains("type")) {
      Vorlu::TestValueType type = Type(node, at, "type");
      // A request that gives both hints and a "type" fails whichever type it names, since one of
      // the hints contradicts it.
      if ((type == Vorlu::TESTVALUETYPE_INT_TYPE && value.hasStringValue()) ||
          (type == Vorlu::TESTVALUETYPE_STRING_TYPE && value.hasIntValue())) {
        Fail(at + "/type", "\"type\" disagrees with the hint value given");
      }
      value.setType(type);
    }
    return value;
  }

  Vorlu::TestValueType Type(const json& node, const std::string& at, const char* name) {
    const std::string type = Text(node, at, name);
    if (type == "int") return Vorlu::TESTVALUETYPE_INT_TYPE;
    if (type == "string") return Vorlu::TESTVALUETYPE_STRING_TYPE;
    Fail(at + "/" + name, std::string("\"") + name + "\" must be \"int\" or \"string\"");
  }

  // Refuses fields other than `allowed`, which catches misspelt names.
  void Fields(const json& node, const std::string& at, const std::string& what,
              const std::set<std::string>& allowed) {
    // Must come before the loop and before the callers look up members, which needs an object.
    if (!node.is_object()) Fail(at, what + " must be an object");
    for (const auto& item : node.items()) {
      if (!allowed.count(item.key())) {
        std::string list;
        // The set is sorted, so the known names appear alphabetically, for "progress" as "from,
        // pause_ms, step, to".
        for (const auto& name : allowed) list += (list.empty() ? "" : ", ") + name;
        Fail(at + "/" + item.key(),
             "unknown field \"" + item.key() + "\" in " + what + " (known: " + list + ")");
      }
    }
  }
  const json& Member(const json& node, const std::string& at, const char* name) {
    // The check is what makes the next line valid: operator[] on a const json object does not
    // insert a missing key but requires it to be there.
    if (!node.contains(name)) Fail(at, std::string("missing \"") + name + "\"");
    return node[name];
  }
  std::string Text(const json& node, const std::string& at, const char* name) {
    const json& value = Member(node, at, name);
    if (!value.is_string()) Fail(at + "/" + name, std::string("\"") + name + "\" must be a text");
    return value.get<std::string>();
  }
  int Int(const json& node, const std::string& at, const char* name) {
    const json& value = Member(node, at, name);
    // The kind is tested first, because get on a text or a list would throw the library's own
    // exception, without source and line. Numbers written as 2.0 or 1e3 are floats to the parser
    // and are refused.
    if (!value.is_number_integer() || value.get<long long>() < INT32_MIN ||
        value.get<long long>() > INT32_MAX) {
      Fail(at + "/" + name, std::string("\"") + name + "\" must be a 32-bit integer");
    }
    return static_cast<int>(value.get<long long>());
  }
  int Count(const json& node, const std::string& at, const char* name, int minimum) {
    const int value = Int(node, at, name);
    if (value < minimum) {
      Fail(at + "/" + name,
           std::string("\"") + name + "\" must be at least " + std::to_string(minimum));
    }
    return value;
  }

  std::string source_;
  std::map<std::string, int> lines_;
};

}  // namespace

// Takes the tests as they are; uniqueness and the other rules are enforced by Reader, on the way
// through Parse.
Catalog::Catalog(std::vector<TestDefinition> tests) : tests_(std::move(tests)) {}

Catalog Catalog::BuiltIn() { return Parse(kBuiltIn, "built-in catalog"); }

Catalog Catalog::Load(const std::string& path) {
  // Read with the system's calls, so that the reason of a failure can be told.
  auto failed = [&path](int error) {
    // Lower-cases the first letter to fit the middle of a sentence: a missing file gives "PATH:
    // cannot be read: no such file or directory".
    std::string why = std::strerror(error);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return CatalogError(path + ": cannot be read: " + why);
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw failed(errno);
  struct stat info;
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    const int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
    ::close(fd);
    throw failed(error);
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal that arrives before any data was read is no failure; the read is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved first, because close may change errno.
      const int error = errno;
      ::close(fd);
      throw failed(error);
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    // Checked on the bytes actually read and not on a size reported beforehand, which also bounds
    // a path that never reaches its end, such as a device. Exactly 16 MiB is accepted; text can
    // exceed the limit by one buffer at most before this throws.
    if (text.size() > (16u << 20)) {
      ::close(fd);
      throw CatalogError(path + ": cannot be read: larger than 16 MiB");
    }
  }
  ::close(fd);
  return Parse(text, path);
}

Catalog Catalog::Parse(const std::string& text, const std::string& source) {
  // Lines count from 1. This one counter is advanced by the iterators and read by sax, so it has
  // to outlive both.
  int line = 1;
  std::map<std::string, int> lines;
  LineRecordingSax sax(&line, &lines);
  const bool parsed = json::sax_parse(LineCountingIterator(text.data(), &line),
                                      LineCountingIterator(text.data() + text.size(), &line),
                                      &sax);
  if (!parsed) {
    throw CatalogError(source + ":" + std::to_string(sax.errorLine) + ": not valid JSON: " +
                       sax.error);
  }
  // The map can be moved out because sax no longer uses it after the parse; its root is still
  // needed below.
  Reader reader(source, std::move(lines));
  return Catalog(reader.Tests(sax.root));
}

// The pointer leads into tests_ and is good only as long as this catalog keeps them. Returns
// nullptr when no test matches; both texts must match exactly.
const TestDefinition* Catalog::Find(const std::string& group, const std::string& name) const {
  for (const TestDefinition& test : tests_) {
    if (test.group == group && test.name == name) return &test;
  }
  return nullptr;
}

// Builds one line of key, description and, in brackets, the step count followed by the limits that
// are set. For the built-in LampWarmup the brackets read "(2 steps, time limit 1000 ms)".
std::string Describe(const TestDefinition& test) {
  std::ostringstream line;
  line << test.Key();
  if (!test.description.empty()) line << "  " << test.description;
  line << "  (" << test.steps.size() << (test.steps.size() == 1 ? " step" : " steps");
  if (test.timeLimit) line << ", time limit " << test.timeLimit->count() << " ms";
  const Preconditions& p = test.preconditions;
  if (p.flag) line << ", needs --flag";
  if (p.parameter) {
    line << ", needs an " << (*p.parameter == Vorlu::TESTVALUETYPE_INT_TYPE ? "int" : "string")
         << " parameter";
  }
  for (const std::string& other : p.notRunning) line << ", not while " << other << " runs";
  line << ")";
  return line.str();
}

}  // namespace diagd
