// Proxies: the request of every method, the handling of replies, the release message and the
// destructor.
#include "common.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;
using namespace zelk::iface::Vorlu;
using zelk::proglibs::narvo::IProxy;
using zelk::proglibs::narvo::RemoteError;
using zelk::proglibs::narvo::StreamError;

// The four bytes all differ, so a request that writes them in another order does not match the
// expected bytes.
constexpr int kObjectId = 0x01020304;
// Must equal the module id a FakeConnection has when Make is called without one, because Request
// uses it by default.
constexpr unsigned char kModuleId = 0x5A;
constexpr int kObserverStubId = 77;

// The three proxies of one connection, and a local observer to pass.
struct Targets {
  std::shared_ptr<IDiagnosticsManagement> management;
  std::shared_ptr<IDiagnostics> diagnostics;
  std::shared_ptr<IDiagnosticsObserver> remoteObserver;
  std::shared_ptr<IDiagnosticsObserver> observer;
  // Holds the proxy that registerClient returns. If it were dropped inside the call, its
  // destructor would send a release message and a second request would appear in `sent`.
  std::shared_ptr<IDiagnostics> result;
};

struct CallCase {
  const char* name;
  int methodId;
  std::function<void(Targets&)> call;
  Bytes args;                  // what follows the header
  // Being empty also marks a method as having no result: CasesWithoutResult selects its cases by
  // this field.
  std::optional<Bytes> reply;  // scripted reply payload, when the method has a result
};

void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

const std::string kGroup = "grp";
const std::string kName = "nm";
// The percent sequence has to arrive in the request unchanged, so a method that treated this text
// as a format string would fail its case.
const std::string kThird = "third %s";

// One row for each interface method. The ids 1, 3 and 10 are left out because they are the release
// messages, which kReleaseCases covers. A new method needs a row here, and the suites below then
// pick it up.
std::vector<CallCase> CallCases() {
  const Bytes value = Encoded(SampleValue());
  const Bytes media = Encoded(SampleMedia());
  const Bytes groupName = WireBytes().Str(kGroup).Str(kName);
  return {
      {"registerClient", 2, [](Targets& t) { t.result = t.management->registerClient(t.observer); },
       WireBytes().Int(kObserverStubId), WireBytes().Int(85)},
      {"unregisterClient", 4, [](Targets& t) { t.diagnostics->unregisterClient(t.observer); },
       WireBytes().Int(kObserverStubId), std::nullopt},
      {"startTest", 5,
       [](Targets& t) { t.diagnostics->startTest(kGroup, kName, true, SampleValue()); },
       WireBytes().Raw(groupName).Bool(true).Raw(value), std::nullopt},
      {"stopTest", 6, [](Targets& t) { t.diagnostics->stopTest(kGroup, kName); }, groupName,
       std::nullopt},
      {"sendTestInput", 7, [](Targets& t) { t.diagnostics->sendTestInput(kGroup, kName, kThird); },
       WireBytes().Raw(groupName).Str(kThird), std::nullopt},
      {"setTestValue", 8,
       [](Targets& t) { t.diagnostics->setTestValue(kGroup, kName, kThird, SampleValue()); },
       WireBytes().Raw(groupName).Str(kThird).Raw(value), std::nullopt},
      {"setTestMedia", 9,
       [](Targets& t) { t.diagnostics->setTestMedia(kGroup, kName, SampleMedia()); },
       WireBytes().Raw(groupName).Raw(media), std::nullopt},
      {"testStartResult", 11,
       [](Targets& t) {
         // The expected bytes spell out the number 3 instead of using the enumerator, so
         // renumbering the enum breaks this case even if both ends still agree with each other.
         t.remoteObserver->testStartResult(kGroup, kName, STARTTESTRESULT_NO_CONNECTION);
       },
       WireBytes().Raw(groupName).Int(3), std::nullopt},
      {"testStarted", 12, [](Targets& t) { t.remoteObserver->testStarted(kGroup, kName); },
       groupName, std::nullopt},
      {"testMessage", 13, [](Targets& t) { t.remoteObserver->testMessage(kGroup, kName, kThird); },
       WireBytes().Raw(groupName).Str(kThird), std::nullopt},
      {"testValueChanged", 14,
       [](Targets& t) { t.remoteObserver->testValueChanged(kGroup, kName, kThird, SampleValue()); },
       WireBytes().Raw(groupName).Str(kThird).Raw(value), std::nullopt},
      {"testStopped", 15, [](Targets& t) { t.remoteObserver->testStopped(kGroup, kName); },
       groupName, std::nullopt},
      {"testValueRequested", 16,
       [](Targets& t) {
         t.remoteObserver->testValueRequested(kGroup, kName, kThird, SampleValue());
       },
       WireBytes().Raw(groupName).Str(kThird).Raw(value), std::nullopt},
      {"testEnded", 17,
       [](Targets& t) { t.remoteObserver->testEnded(kGroup, kName, TESTENDEDREASON_TIMEOUT); },
       WireBytes().Raw(groupName).Int(2), std::nullopt},
  };
}

// Builds the whole expected message: 4 bytes of object id, 1 of module id and 4 of method id, then
// the arguments. With the 4-byte stub id as its only argument, unregisterClient comes to 9 + 4 =
// 13 bytes.
Bytes Request(int methodId, const Bytes& args, unsigned char moduleId = kModuleId) {
  return WireBytes().Int(kObjectId).Byte(moduleId).Int(methodId).Raw(args);
}

// One connection (the connecting end unless a test switches it) with the three proxies on it.
class ProxyFixture {
 protected:
  ProxyFixture() {
    // Has to happen before a call passes the observer, because the stub gets its id when it is
    // first needed. The first stub made on this connection then has the id 77 that the expected
    // arguments contain.
    connection->RaiseNextObjectId(kObserverStubId);
    InterfaceBroker& broker = *brokers->broker;
    // All three proxies can share one object id because the makers do not enter them in the
    // connection's table, where an id stands for one object.
    t.management = As<IDiagnosticsManagement>(
        broker.makeDiagnosticsManagementProxy(kObjectId, connection, brokers));
    t.diagnostics = As<IDiagnostics>(broker.makeDiagnosticsProxy(kObjectId, connection, brokers));
    t.remoteObserver =
        As<IDiagnosticsObserver>(broker.makeDiagnosticsObserverProxy(kObjectId, connection, brokers));
    // A local implementation and not a proxy, so passing it to a remote method makes a stub for it
    // on this connection.
    t.observer = std::make_shared<RecordingObserver>(&observerLog);
  }
  // Runs before the members are destroyed, so the connection is already closed when the proxies in
  // `t` go.
  ~ProxyFixture() { connection->Close(); }

  std::shared_ptr<FakeConnection> connection = FakeConnection::Make(false);
  std::shared_ptr<InterfaceBrokers> brokers = MakeInterfaceBrokers();
  std::vector<std::string> observerLog;
  Targets t;
  CapturedReports reports;
};

// ProxyFixture has no GoogleTest base of its own, which lets this parameterised suite and the
// plain ProxyTest suite share it.
class ProxyCall : public ProxyFixture, public ::testing::TestWithParam<CallCase> {};

TEST_P(ProxyCall, SendsOneRequestOfExactSizeAndFreesTheReplyOnce) {
  const CallCase& c = GetParam();
  // The reply must be queued before the call, because the method waits for it and decodes it
  // before returning.
  if (c.reply) connection->replies.push_back(*c.reply);

  c.call(t);

  const Bytes expected = Request(c.methodId, c.args);
  // A single allocation of the full size shows that the proxy works out the length first and never
  // needs a second buffer.
  EXPECT_EQ(connection->allocations, std::vector<int>{static_cast<int>(expected.size())});
  ASSERT_EQ(connection->sent.size(), 1u);
  EXPECT_EQ(connection->sent[0], expected);
  ASSERT_EQ(connection->freed.size(), 1u);
  // A lost connection also leads to one Free, but of an empty pointer, so the count alone would
  // not show that a real reply was given back.
  EXPECT_NE(connection->freed[0], nullptr);
  EXPECT_EQ(connection->freed[0], connection->replied[0]);
  EXPECT_TRUE(connection->removedProxies.empty());
  EXPECT_TRUE(reports.All().empty());
}

INSTANTIATE_TEST_SUITE_P(EveryMethod, ProxyCall, ::testing::ValuesIn(CallCases()), ByName());

std::vector<CallCase> CasesWithoutResult() {
  std::vector<CallCase> cases;
  for (const CallCase& c : CallCases()) {
    // Methods with a result are left out because on a lost connection they report a fatal error;
    // registerClient has its own test for that.
    if (!c.reply) cases.push_back(c);
  }
  return cases;
}

// A separate class gives these tests their own suite name, so they can be instantiated with the
// shorter case list. The tests written for ProxyCall are not repeated here.
class ProxyCallWithoutResult : public ProxyCall {};

TEST_P(ProxyCallWithoutResult, ReturnsNormallyWhenTheConnectionIsLost) {
  const CallCase& c = GetParam();
  connection->lost = true;

  c.call(t);

  // The empty reply of a lost connection is still handed to Free, once.
  EXPECT_EQ(connection->freed, std::vector<std::shared_ptr<ByteStream>>{nullptr});
  EXPECT_TRUE(reports.All().empty());
}

INSTANTIATE_TEST_SUITE_P(EveryMethod, ProxyCallWithoutResult,
                         ::testing::ValuesIn(CasesWithoutResult()), ByName());

class ProxyTest : public ProxyFixture, public ::testing::Test {};

TEST_F(ProxyTest, RegisterClientDecodesTheReplyIntoADiagnosticsProxyBeforeFreeingIt) {
  connection->replies.push_back(WireBytes().Int(85));

  std::shared_ptr<IDiagnostics> diagnostics = t.management->registerClient(t.observer);

  auto proxy = std::dynamic_pointer_cast<IProxy>(diagnostics);
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->GetObjectId(), 85);
  // Decoding a reference goes through the connection's GetOrCreateProxy, so this proxy is in the
  // table, unlike those the fixture takes straight from the makers.
  EXPECT_TRUE(connection->HasProxyEntry(85));
  EXPECT_EQ(connection->freed, std::vector<std::shared_ptr<ByteStream>>{connection->replied[0]});
  // Nothing is left of the four bytes, so the id was read in full from the reply that was then
  // freed.
  EXPECT_EQ(connection->replied[0]->Remaining(), 0);
}

TEST_F(ProxyTest, RegisterClientOnALostConnectionReportsOnceAndReturnsEmpty) {
  connection->lost = true;

  std::shared_ptr<IDiagnostics> diagnostics = t.management->registerClient(t.observer);

  EXPECT_EQ(diagnostics, nullptr);
  auto fatal = reports.Fatal();
  ASSERT_EQ(fatal.size(), 1u);
  ExpectReport(fatal[0], "vorluproxy", 87,
               "zelk::iface::Vorlu::DiagnosticsManagementProxy::registerClient",
               "The connection was lost unexpectedly during method call but "
               "'DiagnosticsManagement.registerClient' has a return value or out params!");
  EXPECT_EQ(reports.All().size(), 1u);
  // No proxy is looked up, because there is no reply to read an id from; the method returns an
  // empty reference after its one report.
  EXPECT_EQ(connection->getOrCreateProxyCalls, 0);
  EXPECT_EQ(connection->freed, std::vector<std::shared_ptr<ByteStream>>{nullptr});
}

TEST_F(ProxyTest, ReplyIsFreedEvenWhenItCannotBeDecoded) {
  // Two bytes are too short for the four-byte object id, so decoding throws after the reply has
  // arrived. The reply must be given back on that path as well.
  connection->replies.push_back(Bytes{1, 2});

  EXPECT_THROW(t.management->registerClient(t.observer), StreamError);

  EXPECT_EQ(connection->freed, std::vector<std::shared_ptr<ByteStream>>{connection->replied[0]});
}

TEST_F(ProxyTest, ExceptionFromSendReachesTheCallerAndTheProxyStaysUsable) {
  connection->throwOnSend = true;
  EXPECT_THROW(t.diagnostics->stopTest(kGroup, kName), RemoteError);
  // Send threw before it returned a reply, so there is nothing to free.
  EXPECT_TRUE(connection->freed.empty());

  connection->throwOnSend = false;
  t.diagnostics->stopTest(kGroup, kName);
  // The fake also records the request whose Send threw, which is why two are expected. Equal bytes
  // show that the failed call left nothing behind in the proxy.
  ASSERT_EQ(connection->sent.size(), 2u);
  EXPECT_EQ(connection->sent[1], connection->sent[0]);
  EXPECT_EQ(connection->freed.size(), 1u);
}

TEST_F(ProxyTest, EmptyObserverIsRefusedBeforeAnythingIsSent) {
  EXPECT_THROW(t.management->registerClient(nullptr), std::invalid_argument);
  EXPECT_THROW(t.diagnostics->unregisterClient(nullptr), std::invalid_argument);

  EXPECT_TRUE(connection->sent.empty());
  EXPECT_TRUE(connection->freed.empty());
  // The refusal comes before a stub is made, so a rejected argument leaves no entry on the
  // connection.
  EXPECT_EQ(connection->getOrCreateStubCalls, 0);
  EXPECT_TRUE(reports.All().empty());
}

TEST_F(ProxyTest, LocalObserverAwayFromItsHomeSideIsRefusedBeforeAnythingIsSent) {
  // Switches the end after the proxies were made, so the side must be checked when the observer is
  // passed and not when the proxy is built.
  connection->server = true;  // an observer's home is the connecting end

  EXPECT_THROW(t.diagnostics->unregisterClient(t.observer), std::invalid_argument);

  EXPECT_TRUE(connection->sent.empty());
  EXPECT_EQ(connection->getOrCreateStubCalls, 0);
}

TEST_F(ProxyTest, UnregisterClientReusesTheStubThatRegisterClientMade) {
  connection->replies.push_back(WireBytes().Int(85));
  t.result = t.management->registerClient(t.observer);
  t.diagnostics->unregisterClient(t.observer);

  ASSERT_EQ(connection->sent.size(), 2u);
  // The second request carries the same id 77. The server can match the observer to the one it was
  // given earlier only if the stub is reused.
  EXPECT_EQ(connection->sent[1], Request(4, WireBytes().Int(kObserverStubId)));
  EXPECT_EQ(connection->StubCount(), 1u);
}

// Both proxies have the same object id and broker record, so only their connections differ. Each
// must write its own connection's byte, 0x11 or 0x22.
TEST(ProxyModuleId, EachProxyWritesTheModuleIdOfItsOwnConnection) {
  auto brokers = MakeInterfaceBrokers();
  auto first = FakeConnection::Make(false, 0x11);
  auto second = FakeConnection::Make(false, 0x22);
  auto a = As<IDiagnostics>(brokers->broker->makeDiagnosticsProxy(kObjectId, first, brokers));
  auto b = As<IDiagnostics>(brokers->broker->makeDiagnosticsProxy(kObjectId, second, brokers));

  a->stopTest(kGroup, kName);
  b->stopTest(kGroup, kName);

  const Bytes args = WireBytes().Str(kGroup).Str(kName);
  EXPECT_EQ(first->sent.at(0), Request(6, args, 0x11));
  EXPECT_EQ(second->sent.at(0), Request(6, args, 0x22));
  // One query although a call was made: the id is fetched at construction and kept.
  EXPECT_EQ(first->moduleQueries, std::vector<std::string>{"vorlu"});
}

// --- Release ---

struct ReleaseCase {
  const char* name;
  // Each interface has its own release method id, and the stub of that interface answers only to
  // that one.
  int releaseId;
  std::shared_ptr<IProxy> (InterfaceBroker::*make)(int, std::shared_ptr<ConnectionHandler>,
                                                   std::shared_ptr<InterfaceBrokers>);
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

const ReleaseCase kReleaseCases[] = {
    {"DiagnosticsManagement", 1, &InterfaceBroker::makeDiagnosticsManagementProxy},
    {"Diagnostics", 3, &InterfaceBroker::makeDiagnosticsProxy},
    {"DiagnosticsObserver", 10, &InterfaceBroker::makeDiagnosticsObserverProxy},
};

class ProxyRelease : public ::testing::TestWithParam<ReleaseCase> {
 protected:
  // The proxy as the runtime hands it out after `arrivals` receptions of its id.
  std::shared_ptr<IProxy> Arrive(int arrivals) {
    std::shared_ptr<IProxy> proxy;
    // The first pass creates the proxy through the factory, and later passes find it in the table
    // and raise its count. `proxy` holds a reference throughout, so no release is sent between
    // passes. Zero arrivals would return an empty pointer.
    for (int i = 0; i < arrivals; ++i) {
      proxy = connection->GetOrCreateProxy(kObjectId, [this](int id, auto handler) {
        return ((*brokers->broker).*GetParam().make)(id, handler, brokers);
      });
    }
    return proxy;
  }

  Bytes ReleaseMessage(int count) const {
    // The 9 bytes of header and the 4-byte count make 13, the size in the "Allocate 13" events
    // below.
    return WireBytes().Int(kObjectId).Byte(kModuleId).Int(GetParam().releaseId).Int(count);
  }

  std::shared_ptr<FakeConnection> connection = FakeConnection::Make(false);
  std::shared_ptr<InterfaceBrokers> brokers = MakeInterfaceBrokers();
  CapturedReports reports;
};

TEST_P(ProxyRelease, LastPointerSendsTheCountedArrivalsThenLeavesTheTable) {
  for (int arrivals : {1, 3}) {
    SCOPED_TRACE(arrivals);
    // The fake keeps all it has recorded, so each pass needs a new connection for its exact
    // comparisons.
    connection = FakeConnection::Make(false);
    std::shared_ptr<IProxy> proxy = Arrive(arrivals);
    EXPECT_TRUE(connection->sent.empty());

    proxy.reset();

    // Three arrivals are given back by one message with the count 3, not by three messages.
    EXPECT_EQ(connection->sent, std::vector<Bytes>{ReleaseMessage(arrivals)});
    // The entry leaves the table last, after the release was answered and the reply freed. The id
    // appears in decimal here, so the final event reads "RemoveProxy 16909060".
    EXPECT_EQ(connection->events,
              (std::vector<std::string>{"Allocate 13", "Send", "Free",
                                        "RemoveProxy " + std::to_string(kObjectId)}));
    EXPECT_EQ(connection->freed, std::vector<std::shared_ptr<ByteStream>>{connection->replied[0]});
    EXPECT_EQ(connection->ProxyEntryCount(), 0u);
  }
}

TEST_P(ProxyRelease, DestructorCompletesOnALostConnection) {
  std::shared_ptr<IProxy> proxy = Arrive(2);
  connection->lost = true;

  EXPECT_NO_THROW(proxy.reset());

  EXPECT_EQ(connection->sent, std::vector<Bytes>{ReleaseMessage(2)});
  EXPECT_EQ(connection->freed, std::vector<std::shared_ptr<ByteStream>>{nullptr});
  // The table entry is removed even though the release got no answer.
  EXPECT_EQ(connection->removedProxies, std::vector<int>{kObjectId});
  EXPECT_TRUE(reports.All().empty());
}

TEST_P(ProxyRelease, DestructorSwallowsAThrowingSendAndSkipsTheRest) {
  std::shared_ptr<IProxy> proxy = Arrive(1);
  connection->throwOnSend = true;

  // Destructors are noexcept by default, so an exception that left this one would end the process
  // instead of failing the expectation.
  EXPECT_NO_THROW(proxy.reset());

  // The exception skips both later steps: no Free, since there is no reply, and no RemoveProxy.
  EXPECT_EQ(connection->events, (std::vector<std::string>{"Allocate 13", "Send"}));
  EXPECT_TRUE(reports.All().empty());
}

INSTANTIATE_TEST_SUITE_P(EveryProxy, ProxyRelease, ::testing::ValuesIn(kReleaseCases), ByName());

TEST(ProxyCounting, ConcurrentArrivalsAreAllCounted) {
  auto connection = FakeConnection::Make(false);
  auto brokers = MakeInterfaceBrokers();
  std::shared_ptr<IProxy> proxy = brokers->broker->makeDiagnosticsProxy(kObjectId, connection, brokers);

  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&proxy] {
      for (int j = 0; j < 2500; ++j) proxy->IncreaseReferenceCount();
    });
  }
  // All threads must finish before the reset, because they use `proxy` by reference and the
  // destructor reads the final count.
  for (auto& thread : threads) thread.join();
  proxy.reset();

  ASSERT_EQ(connection->sent.size(), 1u);
  // The count starts at 1 for the proxy's creation and 4 threads add 2500 each, giving 10001. An
  // increment lost between threads would make the number smaller.
  EXPECT_EQ(connection->sent[0], WireBytes().Int(kObjectId).Byte(kModuleId).Int(3).Int(10001).bytes());
}

}  // namespace
