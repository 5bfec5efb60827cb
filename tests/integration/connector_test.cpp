// The connector against real servers: the handshake request on the wire, the version check, and
// the entry lines of the entry points.
#include "process_fixture.h"

#include <reports.h>

#include <gtest/gtest.h>

#include <kep/sink.h>

#include <cstdlib>

namespace {

using namespace ittest;
using namespace zelk::iface::Vorlu;
using testsupport::CapturedReports;
using testsupport::NamesUnit;

// Keeps the records in their order. The tests below expect exact counts, which records of other
// components would upset.
std::vector<kep::Record> OfComponent(const std::vector<kep::Record>& all, const char* component) {
  std::vector<kep::Record> out;
  for (const auto& r : all) {
    if (r.component == component) out.push_back(r);
  }
  return out;
}

// The requests the handshake server received, as hex.
std::vector<std::string> Requests(const std::vector<std::string>& log) {
  // A matching log line is "call [", the hex digits and a closing bracket. Six characters are cut
  // in front and one behind: "call [00ff]" has 11 characters, and substr(6, 4) gives "00ff".
  std::vector<std::string> out;
  for (const auto& l : log) {
    if (l.rfind("call [", 0) == 0) out.push_back(l.substr(6, l.size() - 7));
  }
  return out;
}

// The version text the handshake server is started with, and the exact fatal message that Connect
// must then report.
struct VersionCase {
  const char* name;
  const char* serverVersion;
  const char* report;  // nullptr: none
};
// GoogleTest finds this by argument type and prints the case's name in place of the struct's raw
// bytes.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class Handshake : public ProcessTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(Handshake, IsNineZeroBytesAndAMismatchIsReportedOnceWhileConnectSucceeds) {
  const VersionCase& c = GetParam();
  StartHandshakeServer(c.serverVersion);
  CapturedReports reports;
  std::shared_ptr<IDiagnosticsManagement> management;
  Bounded("Connect", 5s, [&] { management = IDiagnosticsManagement::Connect(); });

  EXPECT_NE(management, nullptr);
  auto requests = Requests(LogLines());
  // An assertion that stops the test, since the next line indexes the first request. Its nine
  // bytes appear as 18 hex digits.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], std::string(18, '0'));

  auto fatal = OfComponent(reports.Fatal(), "VORLU");
  if (c.report == nullptr) {
    // The message part is evaluated only when the expectation fails, and then there is a first
    // record to index.
    EXPECT_TRUE(fatal.empty()) << fatal[0].message;
  } else {
    ASSERT_EQ(fatal.size(), 1u);
    EXPECT_EQ(fatal[0].errorNumber, 11504);
    EXPECT_TRUE(NamesUnit(fatal[0].file, "vorluconnector")) << fatal[0].file;
    EXPECT_EQ(fatal[0].line, 101);
    EXPECT_EQ(fatal[0].function, "zelk::iface::Vorlu::IDiagnosticsManagementConnector::Connect");
    EXPECT_EQ(fatal[0].message, c.report);
  }

  // The reference is a real proxy of object 0: letting it go sends its release message there.
  Bounded("the release", 5s, [&] { management.reset(); });
  // The server is a separate process that writes its log in its own time, so the second request is
  // waited for rather than expected at once.
  ASSERT_TRUE(WaitFor([&] { return Requests(LogLines()).size() == 2; }));
  const std::string release = Requests(LogLines())[1];
  // Numbers are sent lowest byte first, so "01000000" is 1. Digits 8 and 9, the fifth byte, are
  // left unchecked.
  ASSERT_EQ(release.size(), 26u);        // 13 bytes
  EXPECT_EQ(release.substr(0, 8), "00000000");   // object id 0
  EXPECT_EQ(release.substr(10, 8), "01000000");  // release of DiagnosticsManagement
  EXPECT_EQ(release.substr(18, 8), "01000000");  // one reference
}

// Versions are compared as exact text: "2.1" and a trailing space both count as different. The
// double space in the third message is the version's own space plus the separator's. Percent signs
// must come out literally, so the server's text may not be used as a format string.
INSTANTIATE_TEST_SUITE_P(
    Versions, Handshake,
    ::testing::Values(
        VersionCase{"Same", "2.1.0", nullptr},
        VersionCase{"Shorter", "2.1", "Server version differs from client version (2.1 != 2.1.0)"},
        VersionCase{"NotTrimmed", "2.1.0 ",
                    "Server version differs from client version (2.1.0  != 2.1.0)"},
        VersionCase{"PercentSigns", "%s%n%d",
                    "Server version differs from client version (%s%n%d != 2.1.0)"}),
    [](const ::testing::TestParamInfo<VersionCase>& p) { return p.param.name; });

// Reaches the protected UnregisterServer, as a server's own class would.
struct Unregistering : IDiagnosticsManagement {
  // A static member of a derived class may call the protected static function, so no object of
  // this abstract interface is needed.
  static void Call() { UnregisterServer(); }
};

// A call to make, with the source line and function name that its trace record must carry.
struct EntryCase {
  const char* name;
  std::function<void()> call;
  int line;
  const char* function;
};
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class EntryLines : public ProcessTest, public ::testing::WithParamInterface<EntryCase> {
 protected:
  // The variable is removed before the reload; otherwise level two would stay in force for later
  // tests in this process.
  void TearDown() override {
    ::unsetenv("KEP_TRACE_LEVEL");
    kep::ReloadEnvironment();
    ProcessTest::TearDown();
  }
};

// The server is started before the level is raised, and capturing begins only after the reload, so
// the single record counted comes from the call itself.
TEST_P(EntryLines, AtLevelTwoEachEntryPointWritesOneEmptyLineWithAServerThere) {
  const EntryCase& c = GetParam();
  StartServer();
  ::setenv("KEP_TRACE_LEVEL", "2", 1);
  // Makes the tracing code read the changed variable; setenv alone only alters the environment.
  kep::ReloadEnvironment();
  CapturedReports reports;
  Bounded(c.name, 5s, c.call);

  auto mine = OfComponent(reports.All(), "VORLU");
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_FALSE(mine[0].fatal);
  EXPECT_TRUE(NamesUnit(mine[0].file, "vorluconnector")) << mine[0].file;
  EXPECT_EQ(mine[0].line, c.line);
  EXPECT_EQ(mine[0].function, c.function);
  EXPECT_EQ(mine[0].message, "");
}

// The two connecting cases also check their result, so their trace line belongs to a connection
// that succeeded. UnregisterServer runs in the test process, while the server started by the test
// is another process.
INSTANTIATE_TEST_SUITE_P(
    EntryPoints, EntryLines,
    ::testing::Values(
        EntryCase{"Connect", [] { EXPECT_NE(IDiagnosticsManagement::Connect(), nullptr); }, 44,
                  "zelk::iface::Vorlu::IDiagnosticsManagement::Connect"},
        EntryCase{"ConnectUsingBrokers",
                  [] {
                    EXPECT_NE(IDiagnosticsManagement::ConnectUsingBrokers(MakeInterfaceBrokers()),
                              nullptr);
                  },
                  50, "zelk::iface::Vorlu::IDiagnosticsManagement::ConnectUsingBrokers"},
        EntryCase{"UnregisterServer", [] { Unregistering::Call(); }, 38,
                  "zelk::iface::Vorlu::IDiagnosticsManagement::UnregisterServer"}),
    [](const ::testing::TestParamInfo<EntryCase>& p) { return p.param.name; });

}  // namespace
