// The entry points without a server to reach: their trace lines, and an empty reference from
// Connect. The handshake itself needs a server process and is tested with the runtime.
#include "common.h"

#include <kep/sink.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

using namespace testsupport;
using namespace zelk::iface::Vorlu;

// Reaches the protected registration entry points, as a server's own class does.
class Server : public IDiagnosticsManagement {
 public:
  std::shared_ptr<IDiagnostics> registerClient(std::shared_ptr<IDiagnosticsObserver>) override {
    return nullptr;
  }
  static void Register(std::shared_ptr<IDiagnosticsManagement> server) { RegisterServer(server); }
  static void Unregister() { UnregisterServer(); }
};

class EntryPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorlu-binding-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    setenv("NARVO_SOCKET_DIR", dir_.c_str(), 1);  // nobody serves there
    TraceLevel("2");
  }
  void TearDown() override {
    unsetenv("KEP_TRACE_LEVEL");
    kep::ReloadEnvironment();
    unsetenv("NARVO_SOCKET_DIR");
    rmdir(dir_.c_str());
  }
  static void TraceLevel(const char* level) {
    setenv("KEP_TRACE_LEVEL", level, 1);
    kep::ReloadEnvironment();
  }
  // The library's own lines; the runtime may trace its side of the connect at the same level.
  void ExpectOneEntryLine(int line, const std::string& function) {
    std::vector<kep::Record> all;
    for (const auto& r : reports.All()) {
      if (r.component == "VORLU") all.push_back(r);
    }
    ASSERT_EQ(all.size(), 1u);
    EXPECT_FALSE(all[0].fatal);
    EXPECT_TRUE(NamesUnit(all[0].file, "vorluconnector")) << all[0].file;
    EXPECT_EQ(all[0].line, line);
    EXPECT_EQ(all[0].function, function);
    EXPECT_EQ(all[0].component, "VORLU");
    EXPECT_EQ(all[0].message, "");
  }

  std::string dir_;
  CapturedReports reports;
};

TEST_F(EntryPoints, ConnectTracesItsEntryAndFindsNoServer) {
  EXPECT_EQ(IDiagnosticsManagement::Connect(), nullptr);
  ExpectOneEntryLine(44, "zelk::iface::Vorlu::IDiagnosticsManagement::Connect");
}

TEST_F(EntryPoints, ConnectUsingBrokersTracesItsEntryAndFindsNoServer) {
  EXPECT_EQ(IDiagnosticsManagement::ConnectUsingBrokers(MakeInterfaceBrokers()), nullptr);
  ExpectOneEntryLine(50, "zelk::iface::Vorlu::IDiagnosticsManagement::ConnectUsingBrokers");
}

TEST_F(EntryPoints, UnregisterServerTracesItsEntryAlsoWithoutAServer) {
  Server::Unregister();
  ExpectOneEntryLine(38, "zelk::iface::Vorlu::IDiagnosticsManagement::UnregisterServer");
}

TEST_F(EntryPoints, RegisterServerWritesNoTraceLine) {
  Server::Register(std::make_shared<Server>());
  EXPECT_TRUE(reports.All().empty());
  Server::Unregister();
}

TEST_F(EntryPoints, NoTraceLinesBelowLevelTwo) {
  TraceLevel("1");
  IDiagnosticsManagement::Connect();
  Server::Unregister();
  EXPECT_TRUE(reports.All().empty());
}

}  // namespace
