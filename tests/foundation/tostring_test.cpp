// ToString of every non-pointer type, and of interface references as their address.
#include <vorlu/tostring.h>

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <sstream>
#include <string>

namespace {

using namespace zelk::iface::Vorlu;

// Checks the text ToString gives for plain values, enumerations, records and shared pointers to
// interfaces. Plain values and enumerations run from a table, and records are held against their
// own text form. Interface pointers are compared with what a stream prints for the same raw
// address, so the expectation does not depend on how the platform writes pointers.
TEST(ToString, PlainValues) {
  // Both strings are computed while the table is built, since each row needs its own template
  // argument. An unsigned char is written as a character, so 65 gives A, and a double gets six
  // significant digits, so 1234567.0 gives 1.23457e+06.
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {ToString<unsigned char>(65), "A"},
      {ToString<unsigned char>(48), "0"},
      {ToString<unsigned char>(0), std::string(1, '\0')},
      {ToString<unsigned char>(0xE9), "\xE9"},
      {ToString<int>(0), "0"},
      {ToString<int>(-17), "-17"},
      {ToString<int>(INT_MIN), "-2147483648"},
      {ToString<int>(1234567), "1234567"},
      {ToString<long long>(LLONG_MAX), "9223372036854775807"},
      {ToString<long long>(LLONG_MIN), "-9223372036854775808"},
      {ToString<double>(0.5), "0.5"},
      {ToString<double>(1.0 / 3), "0.333333"},
      {ToString<double>(1234567.0), "1.23457e+06"},
      {ToString<double>(100.0), "100"},
      {ToString<double>(-0.000012345), "-1.2345e-05"},
      {ToString<bool>(true), "1"},
      {ToString<bool>(false), "0"},
      {ToString<std::string>(""), ""},
      {ToString<std::string>(std::string("a\0 \"b\"\n", 7)), std::string("a\0 \"b\"\n", 7)},
      {ToString<TestValueType>(TESTVALUETYPE_STRING_TYPE), "TESTVALUETYPE_STRING_TYPE"},
      {ToString<TestValueType>(static_cast<TestValueType>(-1)), "unknown TestValueType"},
      {ToString<StartTestResult>(STARTTESTRESULT_PRECONDITION_FAILED),
       "STARTTESTRESULT_PRECONDITION_FAILED"},
      {ToString<StartTestResult>(static_cast<StartTestResult>(9)), "unknown StartTestResult"},
      {ToString<TestEndedReason>(TESTENDEDREASON_TIMEOUT), "TESTENDEDREASON_TIMEOUT"},
      {ToString<TestEndedReason>(static_cast<TestEndedReason>(4)), "unknown TestEndedReason"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ToString, RecordsUseTheirTextForm) {
  TestValue defaults;
  // Held against toString here and against literal texts below, so a change common to both
  // functions is still noticed.
  EXPECT_EQ(ToString<TestValue>(defaults), defaults.toString());
  TestValue v(TESTVALUETYPE_STRING_TYPE, std::string("x"), -3);
  EXPECT_EQ(ToString<TestValue>(v),
            "TestValue; type=TESTVALUETYPE_STRING_TYPE; string_value=x; int_value=-3");
  MediaId m("n", "t", true, false, 1, 2, 3, "c", 4, 5);
  EXPECT_EQ(ToString<MediaId>(m),
            "MediaId; name=n; type=t; is_tab=1; is_insert=0; width=1; length=2; weight=3; "
            "color_name=c; punch_count=4; cycle_length=5");
}

std::string StreamedAddress(const void* p) {
  std::ostringstream out;
  // A `const void*` makes the stream print the address itself, in a format the standard library
  // chooses.
  out << p;
  return out.str();
}

// The interfaces are only declared here; an aliasing pointer gives a reference with a known
// address without needing their definitions.
template <typename I>
std::shared_ptr<I> PointerAt(const std::shared_ptr<int>& owner, void* address) {
  // The aliasing constructor shares the count of `owner` but points at `address`. The cast from
  // void* compiles for an incomplete type; the result must not be dereferenced, as no such object
  // lives there.
  return std::shared_ptr<I>(owner, static_cast<I*>(address));
}

TEST(ToString, InterfaceReferencesAsTheirAddress) {
  auto owner = std::make_shared<int>(0);
  // A separate variable from the owned int, so a text made from the owner's address would not
  // match.
  int target = 0;
  void* address = &target;

  auto management = PointerAt<IDiagnosticsManagement>(owner, address);
  auto again = management;
  EXPECT_EQ(ToString(management), StreamedAddress(address));
  EXPECT_EQ(ToString(again), ToString(management));
  // The temporaries in these calls end with their statements and so are gone when the use count is
  // checked.
  EXPECT_EQ(ToString(PointerAt<IDiagnostics>(owner, address)), StreamedAddress(address));
  EXPECT_EQ(ToString(PointerAt<IDiagnosticsObserver>(owner, address)), StreamedAddress(address));
  EXPECT_EQ(ToString(PointerAt<InterfaceBrokers>(owner, address)), StreamedAddress(address));
  EXPECT_EQ(owner.use_count(), 3);  // management, again and `owner`; nothing kept a reference

  // A null pointer must print as a stream prints a null address, not as empty text.
  const std::string null = StreamedAddress(nullptr);
  EXPECT_EQ(ToString(std::shared_ptr<IDiagnosticsManagement>()), null);
  EXPECT_EQ(ToString(std::shared_ptr<IDiagnostics>()), null);
  EXPECT_EQ(ToString(std::shared_ptr<IDiagnosticsObserver>()), null);
  EXPECT_EQ(ToString(std::shared_ptr<InterfaceBrokers>()), null);
}

}  // namespace
