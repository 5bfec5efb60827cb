// The default broker and its record: what each maker makes, the instance lookups, and who
// keeps the record alive.
#include "common.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace testsupport;
using namespace zelk::iface::Vorlu;
using zelk::proglibs::narvo::IProxy;
using zelk::proglibs::narvo::IStub;

// Compares the broker addresses as well as the records, since two separate records could still
// share one broker. Both records stay alive through the comparison, so neither address can be
// reused.
TEST(MakeInterfaceBrokers, EachCallMakesANewRecordWithANewBroker) {
  auto first = MakeInterfaceBrokers();
  auto second = MakeInterfaceBrokers();

  ASSERT_NE(first->broker, nullptr);
  ASSERT_NE(second->broker, nullptr);
  EXPECT_NE(first, second);
  EXPECT_NE(first->broker.get(), second->broker.get());
}

TEST(InterfaceBrokers, DestroysItsBrokerThroughTheDerivedDestructor) {
  struct Flagging : InterfaceBroker {
    // Takes a pointer to the caller's flag, so the flag has to outlive the broker. In this test
    // `gone` is declared before `brokers` for that reason.
    explicit Flagging(bool* gone) : gone_(gone) {}
    ~Flagging() override { *gone_ = true; }
    bool* gone_;
  };
  bool gone = false;
  auto brokers = std::make_shared<InterfaceBrokers>();
  // The record keeps only a pointer to the base class, so destroying it deletes a Flagging through
  // InterfaceBroker. Without a virtual destructor in the base, `gone` would not be set reliably.
  brokers->broker = std::make_unique<Flagging>(&gone);

  brokers.reset();

  EXPECT_TRUE(gone);
}

// Which of the three interfaces an object implements, as "MDO" letters.
std::string Implements(const std::shared_ptr<IProxy>& proxy) {
  // The letters are added in the fixed order M, D, O, so an object that implements two interfaces
  // gives for example "MD" and fails a comparison with "M". An empty pointer gives an empty
  // string, because each cast of it fails.
  std::string letters;
  if (As<IDiagnosticsManagement>(proxy)) letters += "M";
  if (As<IDiagnostics>(proxy)) letters += "D";
  if (As<IDiagnosticsObserver>(proxy)) letters += "O";
  return letters;
}

struct ProxyMakerCase {
  const char* name;
  std::shared_ptr<IProxy> (InterfaceBroker::*make)(int, std::shared_ptr<ConnectionHandler>,
                                                   std::shared_ptr<InterfaceBrokers>);
  const char* implements;
};

// GoogleTest finds this overload by argument lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const ProxyMakerCase& c, std::ostream* os) { *os << c.name; }

const ProxyMakerCase kProxyMakers[] = {
    {"DiagnosticsManagement", &InterfaceBroker::makeDiagnosticsManagementProxy, "M"},
    {"Diagnostics", &InterfaceBroker::makeDiagnosticsProxy, "D"},
    {"DiagnosticsObserver", &InterfaceBroker::makeDiagnosticsObserverProxy, "O"},
};

class ProxyMaker : public ::testing::TestWithParam<ProxyMakerCase> {};

TEST_P(ProxyMaker, MakesANewUnregisteredProxyOfItsInterfaceEveryCall) {
  auto connection = FakeConnection::Make(false);
  auto brokers = MakeInterfaceBrokers();
  InterfaceBroker& broker = *brokers->broker;

  std::shared_ptr<IProxy> first = (broker.*GetParam().make)(8, connection, brokers);
  // The same object id is passed twice on purpose: a maker does not look for an existing proxy, so
  // the second call has to give a different object with id 8 again.
  std::shared_ptr<IProxy> second = (broker.*GetParam().make)(8, connection, brokers);

  EXPECT_NE(first, second);
  EXPECT_EQ(first->GetObjectId(), 8);
  EXPECT_EQ(Implements(first), GetParam().implements);
  EXPECT_EQ(connection->ProxyEntryCount(), 0u) << "entering it is the runtime's job";
  EXPECT_TRUE(connection->events.empty()) << "construction sends nothing";
  // Each construction asks the connection for the module id once, so two proxies leave two
  // queries.
  EXPECT_EQ(connection->moduleQueries, (std::vector<std::string>{"vorlu", "vorlu"}));
}

TEST_P(ProxyMaker, ProxyKeepsTheRecordItWasMadeWith) {
  auto connection = FakeConnection::Make(false);
  auto brokers = MakeInterfaceBrokers();
  // A weak pointer watches the record without owning it. After `brokers.reset()` the proxy is the
  // only owner left, so the record must expire exactly when the proxy goes.
  std::weak_ptr<InterfaceBrokers> record = brokers;
  std::shared_ptr<IProxy> proxy = ((*brokers->broker).*GetParam().make)(8, connection, brokers);

  brokers.reset();
  EXPECT_FALSE(record.expired());
  proxy.reset();
  EXPECT_TRUE(record.expired());
}

INSTANTIATE_TEST_SUITE_P(EveryInterface, ProxyMaker, ::testing::ValuesIn(kProxyMakers), ByName());

// Stubs of the three interfaces on one connection, and every lookup applied to each.
class BrokerStubs : public ::testing::Test {
 protected:
  // The destructor body runs before the members are destroyed, so the connection is closed while
  // the stubs, the brokers and the implementations still exist.
  ~BrokerStubs() override { connection->Close(); }

  std::shared_ptr<FakeConnection> connection = FakeConnection::Make(true);
  std::shared_ptr<InterfaceBrokers> brokers = MakeInterfaceBrokers();
  // Refers into the record, so it is valid only while something owns that record, and it must be
  // declared after `brokers` because members are initialised in declaration order.
  InterfaceBroker& broker = *brokers->broker;
  std::vector<std::string> log;
  std::shared_ptr<IDiagnosticsManagement> management = std::make_shared<RecordingManagement>(&log);
  std::shared_ptr<IDiagnostics> diagnostics = std::make_shared<RecordingDiagnostics>(&log);
  std::shared_ptr<IDiagnosticsObserver> observer = std::make_shared<RecordingObserver>(&log);
  // The implementation goes in twice: the raw pointer becomes the address the stub reports as its
  // object, and the shared pointer at the end is what keeps the implementation alive.
  std::shared_ptr<IStub> managementStub =
      broker.makeDiagnosticsManagementStub(management.get(), 1, connection, brokers, management);
  std::shared_ptr<IStub> diagnosticsStub =
      broker.makeDiagnosticsStub(diagnostics.get(), 2, connection, brokers, diagnostics);
  std::shared_ptr<IStub> observerStub =
      broker.makeDiagnosticsObserverStub(observer.get(), 3, connection, brokers, observer);
};

// A stub of another interface or an empty pointer must give an empty result, not a pointer of the
// wrong type. All nine pairs of stub and lookup are tried, plus the empty pointer for each lookup.
TEST_F(BrokerStubs, EachLookupFindsOnlyTheImplementationOfItsOwnStubs) {
  EXPECT_EQ(broker.getDiagnosticsManagementInstance(managementStub), management);
  EXPECT_EQ(broker.getDiagnosticsManagementInstance(diagnosticsStub), nullptr);
  EXPECT_EQ(broker.getDiagnosticsManagementInstance(observerStub), nullptr);
  EXPECT_EQ(broker.getDiagnosticsManagementInstance(nullptr), nullptr);

  EXPECT_EQ(broker.getDiagnosticsInstance(diagnosticsStub), diagnostics);
  EXPECT_EQ(broker.getDiagnosticsInstance(managementStub), nullptr);
  EXPECT_EQ(broker.getDiagnosticsInstance(observerStub), nullptr);
  EXPECT_EQ(broker.getDiagnosticsInstance(nullptr), nullptr);

  EXPECT_EQ(broker.getDiagnosticsObserverInstance(observerStub), observer);
  EXPECT_EQ(broker.getDiagnosticsObserverInstance(managementStub), nullptr);
  EXPECT_EQ(broker.getDiagnosticsObserverInstance(diagnosticsStub), nullptr);
  EXPECT_EQ(broker.getDiagnosticsObserverInstance(nullptr), nullptr);
}

TEST_F(BrokerStubs, NewStubCanReleaseAtOnce) {
  // Release needs the stub's own shared pointer: the maker must have bound it.
  auto message = std::make_shared<ByteStream>(WireBytes().Byte(0).Int(3).Int(1));

  // Receive starts after the object id, so the message holds the module byte 0, which is skipped,
  // the release id 3 and the count 1. The stub passes that count on with shared_from_this, which
  // throws if no shared pointer owns the stub.
  EXPECT_NE(diagnosticsStub->Receive(message, connection), nullptr);

  ASSERT_EQ(connection->decreases.size(), 1u);
  EXPECT_EQ(connection->decreases[0].stub, diagnosticsStub.get());
}

TEST_F(BrokerStubs, StubKeepsItsImplementationAndRecordAlive) {
  std::weak_ptr<IDiagnostics> implementation = diagnostics;
  std::weak_ptr<InterfaceBrokers> record = brokers;
  diagnostics.reset();
  brokers.reset();
  // These two stubs hold the same record, so they have to go before `diagnosticsStub` can be its
  // last owner. Only then does the final reset show that the stub alone kept both objects alive.
  managementStub.reset();
  observerStub.reset();

  EXPECT_FALSE(implementation.expired());
  EXPECT_FALSE(record.expired());
  diagnosticsStub.reset();
  EXPECT_TRUE(implementation.expired());
  EXPECT_TRUE(record.expired());
}

}  // namespace
