// The test catalog: the built-in tests, the file format, and errors that name file and line.
#include "catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

using namespace diagd;

// A test without steps yields false, since any_of over an empty range is false. The negated calls
// below therefore also accept a test whose step list is empty.
bool AnyStep(const TestDefinition& test, StepKind kind) {
  return std::any_of(test.steps.begin(), test.steps.end(),
                     [&](const Step& step) { return step.kind == kind; });
}
// Looks for a matching End step at every position, not just the last one. The kind is compared
// first, so the reason of a step of another kind never counts.
bool EndsWith(const TestDefinition& test, Vorlu::TestEndedReason reason) {
  return std::any_of(test.steps.begin(), test.steps.end(), [&](const Step& step) {
    return step.kind == StepKind::End && step.reason == reason;
  });
}

// Each expectation searches the whole catalog on its own, so one test may satisfy several of them,
// and the order of the built-in tests does not matter.
TEST(BuiltInCatalog, HasEveryKindOfTestTheToolsShow) {
  Catalog catalog = Catalog::BuiltIn();
  const auto& tests = catalog.Tests();
  auto any = [&](auto predicate) { return std::any_of(tests.begin(), tests.end(), predicate); };
  // With these five kinds and a time limit ruled out, what remains is a test that waits for nobody
  // and sets no end reason of its own.
  EXPECT_TRUE(any([](const TestDefinition& t) {
    return !AnyStep(t, StepKind::End) && !AnyStep(t, StepKind::Input) &&
           !AnyStep(t, StepKind::Request) && !AnyStep(t, StepKind::Media) && !t.timeLimit &&
           !AnyStep(t, StepKind::Progress);
  })) << "a quick test that passes";
  EXPECT_TRUE(any([](const TestDefinition& t) { return AnyStep(t, StepKind::Progress); }));
  EXPECT_TRUE(any([](const TestDefinition& t) { return AnyStep(t, StepKind::Input); }));
  EXPECT_TRUE(any([](const TestDefinition& t) { return AnyStep(t, StepKind::Request); }));
  EXPECT_TRUE(any([](const TestDefinition& t) { return AnyStep(t, StepKind::Media); }));
  EXPECT_TRUE(any([](const TestDefinition& t) {
    return EndsWith(t, Vorlu::TESTENDEDREASON_FAILED);
  }));
  EXPECT_TRUE(any([](const TestDefinition& t) { return t.timeLimit.has_value(); }));
}

// Load throws CatalogError for a file it cannot read, and an exception that leaves the test body
// makes the test fail. The check for an empty list covers a file that loads but defines nothing.
TEST(CatalogFile, TheExampleFileLoads) {
  Catalog catalog = Catalog::Load(VORLU_CATALOG_EXAMPLE);
  EXPECT_FALSE(catalog.Tests().empty());
}

// T names G/U in not_running before U is defined further down, so such names have to be resolved
// once all tests are read, not while T is being read.
TEST(CatalogFile, EveryFieldLandsInItsPlace) {
  Catalog catalog = Catalog::Parse(R"({"tests": [
    {"group": "G", "name": "T", "description": "d", "time_limit_ms": 250,
     "preconditions": {"flag": true, "parameter": "string", "not_running": ["G/U"]},
     "steps": [
       {"message": "hello"},
       {"value": "v", "string": "s", "int": -3},
       {"progress": {"from": 10, "to": 50, "step": 20, "pause_ms": 5}},
       {"request": "r", "type": "string", "expect": "yes"},
       {"input": "say", "accept": ["a", "b"]},
       {"media": "load", "name": "A4"},
       {"pause_ms": 7},
       {"end": "RESTART_TEST"}]},
    {"group": "G", "name": "U", "steps": []}]})", "inline");
  const TestDefinition* t = catalog.Find("G", "T");
  // ASSERT rather than EXPECT, because the lines below dereference t.
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(catalog.Find("G", "X"), nullptr);
  EXPECT_EQ(t->description, "d");
  EXPECT_EQ(t->timeLimit, Millis(250));
  EXPECT_TRUE(t->preconditions.flag);
  EXPECT_EQ(t->preconditions.parameter, Vorlu::TESTVALUETYPE_STRING_TYPE);
  EXPECT_EQ(t->preconditions.notRunning, std::vector<std::string>{"G/U"});
  // Has to stop the test on a mismatch: the checks below index steps 0 to 7.
  ASSERT_EQ(t->steps.size(), 8u);
  EXPECT_EQ(t->steps[0].text, "hello");
  // A value step may carry a string and an integer together. Here "s" and -3 are both kept, and
  // the type is the string one.
  EXPECT_EQ(t->steps[1].value,
            Vorlu::TestValue(Vorlu::TESTVALUETYPE_STRING_TYPE, std::string("s"), -3));
  EXPECT_EQ(t->steps[2].from, 10);
  EXPECT_EQ(t->steps[2].to, 50);
  EXPECT_EQ(t->steps[2].step, 20);
  EXPECT_EQ(t->steps[2].pause, Millis(5));
  // The request gives a type but no value of its own. The wanted answer is held apart from it, in
  // the optional expect.
  EXPECT_EQ(t->steps[3].value.getType(), Vorlu::TESTVALUETYPE_STRING_TYPE);
  ASSERT_TRUE(t->steps[3].expect.has_value());
  EXPECT_EQ(t->steps[3].expect->getStringValue(), "yes");
  EXPECT_EQ(t->steps[4].accept, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t->steps[5].mediaName, "A4");
  EXPECT_EQ(t->steps[6].pause, Millis(7));
  EXPECT_EQ(t->steps[7].reason, Vorlu::TESTENDEDREASON_RESTART_TEST);
  // An absent time_limit_ms stays an empty optional instead of becoming 0, which the parser
  // refuses as a limit.
  EXPECT_EQ(catalog.Find("G", "U")->timeLimit, std::nullopt);
}

// One faulty catalog text and the error it must give. The line counts from 1 within text, and
// problem is only a part of the message, so the rest of the wording may change freely.
struct BadCatalog {
  const char* what;
  const char* text;
  int line;
  const char* problem;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadCatalog. Without it a failing case would be printed as raw bytes.
void PrintTo(const BadCatalog& c, std::ostream* os) { *os << c.what; }

class CatalogErrors : public ::testing::TestWithParam<BadCatalog> {};

TEST_P(CatalogErrors, NameTheSourceTheLineAndTheProblem) {
  const BadCatalog& c = GetParam();
  try {
    Catalog::Parse(c.text, "my.json");
    // FAIL records the failure and returns from the function. It throws nothing the handler below
    // could catch.
    FAIL() << "accepted";
  } catch (const CatalogError& error) {
    const std::string message = error.what();
    EXPECT_EQ(message.rfind("my.json:" + std::to_string(c.line) + ": ", 0), 0u) << message;
    EXPECT_NE(message.find(c.problem), std::string::npos) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogErrors,
    ::testing::Values(
        BadCatalog{"syntax", "{\"tests\": [\n  {\"group\": \"G\",\n   \"name\" \"T\"}]}", 3,
                   "not valid JSON"},
        BadCatalog{"empty file", "", 1, "not valid JSON"},
        BadCatalog{"misspelt field",
                   "{\"tests\": [\n {\"group\": \"G\", \"name\": \"T\", \"steps\": [\n"
                   "  {\"message\": \"m\"},\n  {\"pase_ms\": 5}]}]}",
                   4, "\"pase_ms\""},
        BadCatalog{"no tests", "{}", 1, "missing \"tests\""},
        BadCatalog{"no steps", "{\"tests\": [\n\n {\"group\": \"G\", \"name\": \"T\"}]}", 3,
                   "missing \"steps\""},
        BadCatalog{"end reason",
                   "{\"tests\": [{\"group\": \"G\", \"name\": \"T\", \"steps\": [\n"
                   "{\"end\": \"PASSED\"}]}]}",
                   2, "unknown end reason \"PASSED\""},
        BadCatalog{"two kinds in one step",
                   "{\"tests\": [{\"group\": \"G\", \"name\": \"T\", \"steps\": [\n"
                   "{\"message\": \"m\", \"pause_ms\": 3}]}]}",
                   2, "not both"},
        BadCatalog{"test twice",
                   "{\"tests\": [{\"group\": \"G\", \"name\": \"T\", \"steps\": []},\n"
                   "{\"group\": \"G\", \"name\": \"T\", \"steps\": []}]}",
                   2, "defined twice"},
        BadCatalog{"unknown conflict",
                   "{\"tests\": [{\"group\": \"G\", \"name\": \"T\", \"steps\": [],\n"
                   "\"preconditions\": {\"not_running\": [\"G/X\"]}}]}",
                   2, "not in the catalog"},
        BadCatalog{"progress downwards",
                   "{\"tests\": [{\"group\": \"G\", \"name\": \"T\", \"steps\": [\n"
                   "{\"progress\": {\"from\": 50, \"to\": 10}}]}]}",
                   2, "\"from\" is above \"to\""},
        BadCatalog{"expect of the wrong type",
                   "{\"tests\": [{\"group\": \"G\", \"name\": \"T\", \"steps\": [\n"
                   "{\"request\": \"r\", \"int\": 1,\n \"expect\": \"one\"}]}]}",
                   3, "must be an integer"},
        BadCatalog{"zero time limit",
                   "{\"tests\": [{\"group\": \"G\", \"name\": \"T\", \"steps\": [],\n"
                   "\"time_limit_ms\": 0}]}",
                   2, "at least 1"},
        BadCatalog{"integer out of range",
                   "{\"tests\": [{\"group\": \"G\", \"name\": \"T\", \"steps\": [\n"
                   "{\"value\": \"v\",\n \"int\": 4294967296}]}]}",
                   3, "32-bit integer"}),
    [](const auto& param) {
      std::string name = param.param.what;
      // GoogleTest accepts only letters, digits and underscores in these names, so "empty file"
      // becomes "empty_file". The names must also differ from each other.
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

TEST(CatalogFile, AFileThatCannotBeReadIsNamedWithTheReason) {
  for (const auto& [path, why] : std::vector<std::pair<std::string, std::string>>{
           {"/nonexistent/catalog.json", "no such file or directory"},
           {"/tmp", "is a directory"}}) {
    try {
      Catalog::Load(path);
      // ADD_FAILURE does not return, so the second path is still tried when the first is wrongly
      // accepted.
      ADD_FAILURE() << path << " accepted";
    } catch (const CatalogError& error) {
      // Compares the whole message. Unlike the parse errors it has no line number, since no text
      // was read. One side is a std::string, so the contents are compared and not the pointers.
      EXPECT_EQ(error.what(), path + ": cannot be read: " + why);
    }
  }
}

}  // namespace
