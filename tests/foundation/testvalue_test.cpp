// TestValue: defaults, independent copies, moves, order, text form and the reports of an absent
// value.
#include <vorlu/testvalue.h>

#include "fatal_report.h"

#include <gtest/gtest.h>

#include "order_check.h"

#include <climits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace zelk::iface::Vorlu;
using testsupport::CapturedReports;
using testsupport::ExpectOneFatal;

// Tests the TestValue record, a type tag with an optional string and an optional int. The cases
// build records, change them and read them back through getters, comparisons and the text form,
// with ExpectOrder checking pairs in both directions. Plain getters on absent values are expected
// to report, so those calls run inside a CapturedReports scope whose records go to ExpectOneFatal.
const TestValueType INT = TESTVALUETYPE_INT_TYPE;
const TestValueType STR = TESTVALUETYPE_STRING_TYPE;

TEST(TestValue, DefaultRecord) {
  CapturedReports reports;
  TestValue v;
  EXPECT_EQ(v.getType(), INT);
  EXPECT_FALSE(v.hasStringValue());
  EXPECT_FALSE(v.hasIntValue());
  // An absent value makes the defaulting getter hand back its argument, and the check at the end
  // shows that this files no report.
  EXPECT_EQ(v.getOrDefaultStringValue("dflt"), "dflt");
  EXPECT_EQ(v.getOrDefaultIntValue(-9), -9);
  EXPECT_EQ(v.toString(),
            "TestValue; type=TESTVALUETYPE_INT_TYPE; string_value='none'; int_value='none'");
  EXPECT_TRUE(reports.All().empty());
}

TEST(TestValue, ConstructorAndAccessors) {
  // The type tag does not restrict the contents: a record of the string type carries an int as
  // well.
  TestValue v(STR, std::string("abc"), 42);
  EXPECT_EQ(v.getType(), STR);
  EXPECT_EQ(v.getStringValue(), "abc");
  EXPECT_EQ(v.getIntValue(), 42);
  EXPECT_EQ(v.getOrDefaultStringValue("x"), "abc");
  EXPECT_EQ(v.getOrDefaultIntValue(0), 42);

  v.clearStringValue();
  EXPECT_FALSE(v.hasStringValue());
  EXPECT_EQ(v.getOrDefaultStringValue("x"), "x");
  v.clearStringValue();  // already absent
  EXPECT_FALSE(v.hasStringValue());
  v.setStringValue("");
  EXPECT_TRUE(v.hasStringValue());  // a present empty string is not an absent one
  EXPECT_EQ(v.getOrDefaultStringValue("x"), "");

  v.clearIntValue();
  EXPECT_FALSE(v.hasIntValue());
  EXPECT_EQ(v.getOrDefaultIntValue(3), 3);
  v.setIntValue(0);
  // Zero counts as present, so a getter that tested the value itself for truth would wrongly give
  // 3.
  EXPECT_EQ(v.getOrDefaultIntValue(3), 0);

  v.setType(static_cast<TestValueType>(-7));  // stored unchecked
  EXPECT_EQ(v.getType(), -7);

  TestValue none(STR, std::nullopt, std::nullopt);
  EXPECT_EQ(none.getType(), STR);
  EXPECT_FALSE(none.hasStringValue());
  EXPECT_FALSE(none.hasIntValue());
}

TEST(TestValue, AbsentValuesAreReportedAndGiveEmptyResults) {
  TestValue v(STR, std::nullopt, std::nullopt);
  {
    // Each getter has a capture of its own, since ExpectOneFatal fails on a second record.
    CapturedReports reports;
    EXPECT_EQ(v.getStringValue(), "");
    // The line number is compared exactly, so an edit that shifts the reporting statement in
    // vorlustructimpl has to be matched here.
    ExpectOneFatal(reports.All(), {"vorlustructimpl", 54,
                                   "zelk::iface::Vorlu::TestValue::getStringValue",
                                   "Optional not assigned"});
  }
  {
    CapturedReports reports;
    // The result alone cannot tell an absent int from a stored 0; the report makes the difference.
    EXPECT_EQ(v.getIntValue(), 0);
    ExpectOneFatal(reports.All(), {"vorlustructimpl", 80,
                                   "zelk::iface::Vorlu::TestValue::getIntValue",
                                   "Optional not assigned"});
  }
  {
    // Present values, the defaulting getters and the text form never report.
    CapturedReports reports;
    TestValue full(INT, std::string(""), -1);
    EXPECT_EQ(full.getStringValue(), "");
    EXPECT_EQ(full.getIntValue(), -1);
    // `v` still lacks both values, so these calls would report if they went through the plain
    // getters.
    v.getOrDefaultStringValue("a");
    v.getOrDefaultIntValue(1);
    v.toString();
    EXPECT_TRUE(reports.All().empty());
  }
}

TEST(TestValue, CopiesAreIndependent) {
  TestValue source(STR, std::string("src"), 1);

  TestValue copy(source);
  // All three fields change in the copy, and both records are then compared with freshly built
  // ones, so a leak into the source shows whichever field it came through.
  copy.setIntValue(7);
  copy.setStringValue("changed");
  copy.setType(INT);
  EXPECT_EQ(source, TestValue(STR, std::string("src"), 1));
  EXPECT_EQ(copy, TestValue(INT, std::string("changed"), 7));

  TestValue assigned;
  assigned = source;
  // Presence must be separate too: clearing here may not make the values in `source` absent.
  assigned.clearStringValue();
  assigned.clearIntValue();
  EXPECT_TRUE(source.hasStringValue());
  EXPECT_TRUE(source.hasIntValue());
  // A new int in the source must not make the cleared one in `assigned` present again.
  source.setIntValue(2);
  EXPECT_FALSE(assigned.hasIntValue());

  TestValue& self = source;
  // Self-assignment has to keep the int 2 written just above.
  source = self;
  EXPECT_EQ(source, TestValue(STR, std::string("src"), 2));
}

TEST(TestValue, MovesHandTheDataOverAndTheSourceCanBeReassigned) {
  TestValue a(STR, std::string("moved"), 5);
  // What `a` holds after the move is not compared; the test relies on copying it and assigning to
  // it.
  TestValue b = std::move(a);
  EXPECT_EQ(b, TestValue(STR, std::string("moved"), 5));

  // A moved-from record may be copied, and holds data again once assigned to.
  TestValue c(a);  // NOLINT: copying a moved-from record is supported
  TestValue d;
  d = std::move(b);
  EXPECT_EQ(d.getStringValue(), "moved");
  // Copy assignment gives `a` data again, and the 6 set next must leave the 5 in `d` alone.
  a = d;
  EXPECT_EQ(a, d);
  a.setIntValue(6);
  EXPECT_EQ(d.getIntValue(), 5);
  // `c` came from a moved-from record; it takes data from a temporary here and then passes it on
  // to `b`, itself moved from above.
  c = TestValue(INT, std::nullopt, 9);
  EXPECT_EQ(c.getIntValue(), 9);
  b = std::move(c);
  EXPECT_EQ(b.getIntValue(), 9);
}

TEST(TestValue, CopyingAMovedFromRecordIsSafe) {
  // Copying and copy-assigning an empty record must not touch the missing object; the results
  // take a holding record afterwards.
  TestValue a;
  // `a` was a default record, so `b` now equals TestValue(), which is what both results must equal
  // at the end.
  TestValue b = std::move(a);
  TestValue fromCopy(a);
  TestValue fromAssign;
  fromAssign = a;
  // This copy has to come before the next line, which moves the data out of `b`.
  fromCopy = b;
  fromAssign = std::move(b);
  EXPECT_EQ(fromCopy, fromAssign);
  EXPECT_EQ(fromCopy, TestValue());
}


TEST(TestValue, EqualityAndOrder) {
  struct Case {
    const char* name;
    TestValue a;
    TestValue b;
    Order order;
  };
  // Several rows let an earlier step decide against a later one: the int type with "zzz" and
  // INT_MAX still sorts before the string type with no values. Strings with a zero byte are built
  // with an explicit length, because construction from a plain literal stops at the first zero.
  const Case cases[] = {
      {"defaults", TestValue(), TestValue(), Order::Equal},
      {"same values", TestValue(STR, std::string("x"), 1), TestValue(STR, std::string("x"), 1),
       Order::Equal},
      {"absent string before empty string", TestValue(INT, std::nullopt, 1),
       TestValue(INT, std::string(""), 1), Order::Less},
      {"absent int before present int", TestValue(INT, std::string("a"), std::nullopt),
       TestValue(INT, std::string("a"), INT_MIN), Order::Less},
      {"string compared before int", TestValue(INT, std::nullopt, 5),
       TestValue(INT, std::string("a"), std::nullopt), Order::Less},
      {"type compared first", TestValue(INT, std::string("zzz"), INT_MAX),
       TestValue(STR, std::nullopt, std::nullopt), Order::Less},
      {"types as signed integers", TestValue(static_cast<TestValueType>(-1), std::nullopt, 0),
       TestValue(INT, std::nullopt, std::nullopt), Order::Less},
      {"prefix first", TestValue(STR, std::string("ab"), 9), TestValue(STR, std::string("abc"), 0),
       Order::Less},
      {"last byte", TestValue(STR, std::string("abc"), 0), TestValue(STR, std::string("abd"), 0),
       Order::Less},
      {"bytes are unsigned", TestValue(STR, std::string("z"), 0),
       TestValue(STR, std::string("\xC3\xA9"), 0), Order::Less},
      {"zero byte inside", TestValue(STR, std::string("a\0b", 3), 0),
       TestValue(STR, std::string("a\0c", 3), 0), Order::Less},
      {"zero byte is not the end", TestValue(STR, std::string("a"), 0),
       TestValue(STR, std::string("a\0", 2), 0), Order::Less},
      {"ints as signed", TestValue(INT, std::nullopt, -1), TestValue(INT, std::nullopt, 0),
       Order::Less},
      {"int extremes", TestValue(INT, std::nullopt, INT_MIN), TestValue(INT, std::nullopt, INT_MAX),
       Order::Less},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOrder(c.a, c.b, c.order);
  }
}

TEST(TestValue, TextForm) {
  struct Case {
    TestValue value;
    std::string text;
  };
  // Quotes tell an absent value, 'none', from a present string none. A type number without a name
  // gives a fixed phrase instead of the number, and separators, line feeds and zero bytes pass
  // through unescaped.
  const Case cases[] = {
      {TestValue(STR, std::string("abc"), std::nullopt),
       "TestValue; type=TESTVALUETYPE_STRING_TYPE; string_value=abc; int_value='none'"},
      {TestValue(INT, std::nullopt, -5),
       "TestValue; type=TESTVALUETYPE_INT_TYPE; string_value='none'; int_value=-5"},
      {TestValue(STR, std::string("none"), 0),
       "TestValue; type=TESTVALUETYPE_STRING_TYPE; string_value=none; int_value=0"},
      {TestValue(STR, std::string(""), INT_MIN),
       "TestValue; type=TESTVALUETYPE_STRING_TYPE; string_value=; int_value=-2147483648"},
      {TestValue(static_cast<TestValueType>(2), std::string("a; b\n'c'"), 1234567),
       "TestValue; type=unknown TestValueType; string_value=a; b\n'c'; int_value=1234567"},
      {TestValue(INT, std::string("x\0y", 3), std::nullopt),
       std::string("TestValue; type=TESTVALUETYPE_INT_TYPE; string_value=x") + '\0' +
           "y; int_value='none'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.toString(), c.text);
    std::ostringstream out;
    // Brackets on both sides show that the operator writes the bare text and can be chained.
    out << "[" << c.value << "]";
    EXPECT_EQ(out.str(), "[" + c.text + "]");
  }
}

}  // namespace
