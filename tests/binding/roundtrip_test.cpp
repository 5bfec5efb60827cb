// A client end and a serving end wired back to back in one process: the handshake reply,
// registerClient with an observer, calls both ways, and the references counted and released.
#include "common.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace testsupport;
using namespace zelk::iface::Vorlu;
using zelk::proglibs::narvo::IProxy;
using zelk::proglibs::narvo::StringMarshaller;

class RoundTrip : public ::testing::Test {
 protected:
  RoundTrip() {
    client->peer = server;
    server->peer = client;
    server->RaiseNextObjectId(100);
    client->RaiseNextObjectId(200);
    // The root stub of the connection, as the registration's root factory makes it.
    serverImpl->handOut = serverDiagnostics;
    server->SetRoot(serverBrokers->broker->makeDiagnosticsManagementStub(
                        static_cast<IDiagnosticsManagement*>(serverImpl.get()), 0, server,
                        serverBrokers, serverImpl),
                    "DiagnosticsManagement");
  }
  ~RoundTrip() override {
    client->Close();
    server->Close();
  }

  // The client's side of the handshake: object id, module id and method id 0.
  std::shared_ptr<IDiagnosticsManagement> Handshake(std::string* version) {
    auto request = client->Allocate(9);
    request->Write(WireBytes().Int(0).Byte(0).Int(0).bytes().data(), 9);
    auto reply = client->Send(request, true);
    auto management = DiagnosticsManagementMarshaller::Decode(reply, client, clientBrokers);
    *version = StringMarshaller::Decode(reply, client);
    client->Free(reply);
    return management;
  }

  std::shared_ptr<FakeConnection> client = FakeConnection::Make(false, 0x21);
  std::shared_ptr<FakeConnection> server = FakeConnection::Make(true, 0x43);
  std::shared_ptr<InterfaceBrokers> clientBrokers = MakeInterfaceBrokers();
  std::shared_ptr<InterfaceBrokers> serverBrokers = MakeInterfaceBrokers();
  std::vector<std::string> serverLog;
  std::vector<std::string> clientLog;
  std::shared_ptr<RecordingManagement> serverImpl = std::make_shared<RecordingManagement>(&serverLog);
  std::shared_ptr<RecordingDiagnostics> serverDiagnostics =
      std::make_shared<RecordingDiagnostics>(&serverLog);
  std::shared_ptr<RecordingObserver> clientObserver =
      std::make_shared<RecordingObserver>(&clientLog);
  CapturedReports reports;
};

TEST_F(RoundTrip, HandshakeGivesAManagementProxyForTheRootAndTheVersion) {
  std::string version;
  std::shared_ptr<IDiagnosticsManagement> management = Handshake(&version);

  EXPECT_EQ(version, "2.1.0");
  auto proxy = std::dynamic_pointer_cast<IProxy>(management);
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->GetObjectId(), 0);
  EXPECT_TRUE(reports.All().empty());
}

TEST_F(RoundTrip, CallsTravelBothWaysAndEveryReferenceIsReleased) {
  std::string version;
  std::shared_ptr<IDiagnosticsManagement> management = Handshake(&version);

  // The client publishes its observer and receives the server's diagnostics object.
  std::shared_ptr<IDiagnostics> diagnostics = management->registerClient(clientObserver);
  ASSERT_NE(diagnostics, nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<IProxy>(diagnostics)->GetObjectId(), 100);
  ASSERT_EQ(serverImpl->observers.size(), 1u);
  std::shared_ptr<IDiagnosticsObserver> observerAtServer = serverImpl->observers[0];
  EXPECT_EQ(std::dynamic_pointer_cast<IProxy>(observerAtServer)->GetObjectId(), 200);

  // Client to server, and server to client through the observer.
  diagnostics->startTest("print", "nozzle check", true, SampleValue());
  diagnostics->setTestMedia("print", "nozzle check", SampleMedia());
  observerAtServer->testStarted("print", "nozzle check");
  observerAtServer->testEnded("print", "nozzle check", TESTENDEDREASON_DONE);
  EXPECT_EQ(serverLog, (std::vector<std::string>{
                           "registerClient proxy 200",
                           "startTest 'print' 'nozzle check' true " + SampleValue().toString(),
                           "setTestMedia 'print' 'nozzle check' " + SampleMedia().toString()}));
  EXPECT_EQ(clientLog, (std::vector<std::string>{"testStarted 'print' 'nozzle check'",
                                                 "testEnded 'print' 'nozzle check' 0"}));

  // The observer travels a second time: the same stub at the client, the same proxy at the
  // server, which now stands for two references.
  diagnostics->unregisterClient(clientObserver);
  ASSERT_EQ(serverDiagnostics->observers.size(), 1u);
  EXPECT_EQ(serverDiagnostics->observers[0], observerAtServer);
  EXPECT_EQ(client->StubCount(), 1u);

  // The server lets go of the observer: one release of 2, and the client's stub goes.
  std::weak_ptr<IDiagnosticsObserver> observerWatch = clientObserver;
  serverImpl->observers.clear();
  serverDiagnostics->observers.clear();
  observerAtServer.reset();
  ASSERT_EQ(client->decreases.size(), 1u);
  EXPECT_EQ(client->decreases[0].count, 2);
  EXPECT_EQ(client->decreases[0].interfaceName, "DiagnosticsObserver");
  EXPECT_EQ(client->StubCount(), 0u);
  clientObserver.reset();
  EXPECT_TRUE(observerWatch.expired()) << "only the stub held the client's observer";

  // The client lets go of the diagnostics object: the server's stub goes.
  diagnostics.reset();
  ASSERT_EQ(server->decreases.size(), 1u);
  EXPECT_EQ(server->decreases[0].count, 1);
  EXPECT_EQ(server->decreases[0].interfaceName, "Diagnostics");
  EXPECT_EQ(server->FindStub(100).stub, nullptr);

  management.reset();
  EXPECT_EQ(client->ProxyEntryCount(), 0u);
  EXPECT_EQ(server->ProxyEntryCount(), 0u);
  EXPECT_TRUE(reports.All().empty());
}

TEST_F(RoundTrip, ManagementProxyGivesBackTheHandshakesReference) {
  std::string version;
  std::shared_ptr<IDiagnosticsManagement> management = Handshake(&version);

  management.reset();

  ASSERT_EQ(server->decreases.size(), 1u);
  EXPECT_EQ(server->decreases[0].count, 1);
  EXPECT_EQ(server->decreases[0].interfaceName, "DiagnosticsManagement");
  EXPECT_NE(server->FindStub(0).stub, nullptr) << "the root stub lives as long as its connection";
}

}  // namespace
