// Stubs: dispatch of every method, the handshake, the release message, unsupported ids and the
// reference count.
#include "common.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace {

using namespace testsupport;
using namespace zelk::iface::Vorlu;
using zelk::proglibs::narvo::IProxy;
using zelk::proglibs::narvo::IStub;

// Make and ObjectOf each switch over these values, so a new enumerator needs a case in both;
// without one they fall through to the null return at their end.
enum class Kind { Management, Diagnostics, Observer };

// Make gives this object id to each stub it builds, and Publish raises the registry's next id to
// the same number so that the two agree.
constexpr int kStubId = 40;
constexpr unsigned char kVorluModuleId = 0x5A;

// One serving connection, an implementation of each interface that logs into the connection's
// event log (so calls and connection operations show in one order), and stubs made by the
// default broker.
class StubFixture {
 protected:
  // A destructor's body runs before the members are destroyed, so the connection closes while the
  // brokers, the implementations and the report capture still exist.
  ~StubFixture() { serving->Close(); }

  // Builds the stub straight from the broker, without a registry entry. `own` is the connection
  // the stub belongs to; it can differ from the one later passed to Receive, which the release
  // tests rely on. The implementation goes in twice, as a raw pointer and as the shared pointer
  // that owns it.
  std::shared_ptr<IStub> Make(Kind kind, const std::shared_ptr<FakeConnection>& own) {
    InterfaceBroker& broker = *brokers->broker;
    switch (kind) {
      case Kind::Management:
        return broker.makeDiagnosticsManagementStub(management.get(), kStubId, own, brokers,
                                                    management);
      case Kind::Diagnostics:
        return broker.makeDiagnosticsStub(diagnostics.get(), kStubId, own, brokers, diagnostics);
      case Kind::Observer:
        return broker.makeDiagnosticsObserverStub(observer.get(), kStubId, own, brokers, observer);
    }
    return nullptr;
  }
  std::shared_ptr<IStub> Make(Kind kind) { return Make(kind, serving); }

  // The address of the implementation behind `kind`. Publish looks the stub up by it, and the
  // tests expect GetObjectPointer to return the same address.
  void* ObjectOf(Kind kind) const {
    switch (kind) {
      case Kind::Management: return management.get();
      case Kind::Diagnostics: return diagnostics.get();
      case Kind::Observer: return observer.get();
    }
    return nullptr;
  }

  // The stub of `kind` as the library publishes it on `serving`: made under kStubId by the first
  // of `handOuts` hand-outs, each counted by the registry.
  std::shared_ptr<IStub> Publish(Kind kind, const std::string& interfaceName, int handOuts) {
    // Has to come before the first hand-out: the factory below ignores the id the registry offers
    // and always builds with kStubId, so the registry must be about to assign that very number.
    serving->RaiseNextObjectId(kStubId);
    std::shared_ptr<IStub> stub;
    // A new stub already counts 1, which stands for the first hand-out, and each further round
    // adds one. With handOuts = 5 the count ends at 5, so a release of 5 takes it to 0. With 0
    // rounds the result would be null.
    for (int i = 0; i < handOuts; ++i) {
      stub = serving->GetOrCreateStub(ObjectOf(kind), interfaceName,
                                      [this, kind](void*, int, auto) { return Make(kind); });
    }
    return stub;
  }

  // A call as the runtime hands it to Receive: read past the object id.
  static std::shared_ptr<ByteStream> Message(int methodId, const Bytes& args = {},
                                             unsigned char moduleId = kVorluModuleId) {
    // The order is fixed: one byte of module id, the method id as an int, then the encoded
    // arguments. Method 4 with the argument 77 gives 1 + 4 + 4 = 9 bytes.
    return std::make_shared<ByteStream>(WireBytes().Byte(moduleId).Int(methodId).Raw(args));
  }

  // Declared first because the implementations below hold a pointer to its event log. Members are
  // built in this order and destroyed in reverse, so the log exists before them and this handle is
  // dropped last.
  std::shared_ptr<FakeConnection> serving = FakeConnection::Make(true);
  std::shared_ptr<InterfaceBrokers> brokers = MakeInterfaceBrokers();
  std::shared_ptr<RecordingManagement> management =
      std::make_shared<RecordingManagement>(&serving->events);
  std::shared_ptr<RecordingDiagnostics> diagnostics =
      std::make_shared<RecordingDiagnostics>(&serving->events);
  std::shared_ptr<RecordingObserver> observer =
      std::make_shared<RecordingObserver>(&serving->events);
  CapturedReports reports;
};

// --- Ordinary methods ---

struct DispatchCase {
  const char* name;
  Kind kind;
  int methodId;
  Bytes args;
  std::string call;  // as the implementation logs it
};

// GoogleTest finds this overload through the argument's namespace when it prints a parameter;
// without it, a failure would show the raw bytes of the struct.
void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

// Method ids run on across the interfaces: 0 to 2 belong to management, 3 to 9 to diagnostics, 10
// to 17 to the observer. Absent here are 0 (handshake), 1, 3 and 10 (release) and 2
// (registerClient), because their replies or event order differ and they have tests of their own.
std::vector<DispatchCase> DispatchCases() {
  // The encoded bytes and the expected text come from the same sample, so a log line matches only
  // if the stub decoded the value to what was encoded.
  const Bytes value = Encoded(SampleValue());
  const std::string valueText = SampleValue().toString();
  const Bytes groupName = WireBytes().Str("grp").Str("nm");
  const Bytes three = WireBytes().Raw(groupName).Str("third");
  return {
      {"unregisterClient", Kind::Diagnostics, 4, WireBytes().Int(77), "unregisterClient proxy 77"},
      {"startTest", Kind::Diagnostics, 5, WireBytes().Raw(groupName).Bool(true).Raw(value),
       "startTest 'grp' 'nm' true " + valueText},
      {"stopTest", Kind::Diagnostics, 6, groupName, "stopTest 'grp' 'nm'"},
      {"sendTestInput", Kind::Diagnostics, 7, three, "sendTestInput 'grp' 'nm' 'third'"},
      {"setTestValue", Kind::Diagnostics, 8, WireBytes().Raw(three).Raw(value),
       "setTestValue 'grp' 'nm' 'third' " + valueText},
      {"setTestMedia", Kind::Diagnostics, 9, WireBytes().Raw(groupName).Raw(Encoded(SampleMedia())),
       "setTestMedia 'grp' 'nm' " + SampleMedia().toString()},
      {"testStartResult", Kind::Observer, 11, WireBytes().Raw(groupName).Int(2),
       "testStartResult 'grp' 'nm' 2"},
      {"testStarted", Kind::Observer, 12, groupName, "testStarted 'grp' 'nm'"},
      {"testMessage", Kind::Observer, 13, three, "testMessage 'grp' 'nm' 'third'"},
      {"testValueChanged", Kind::Observer, 14, WireBytes().Raw(three).Raw(value),
       "testValueChanged 'grp' 'nm' 'third' " + valueText},
      {"testStopped", Kind::Observer, 15, groupName, "testStopped 'grp' 'nm'"},
      {"testValueRequested", Kind::Observer, 16, WireBytes().Raw(three).Raw(value),
       "testValueRequested 'grp' 'nm' 'third' " + valueText},
      {"testEnded", Kind::Observer, 17, WireBytes().Raw(groupName).Int(3),
       "testEnded 'grp' 'nm' 3"},
  };
}

// StubFixture does not derive from testing::Test, so it can be combined with either TestWithParam
// or Test without bringing in a second Test base.
class StubDispatch : public StubFixture,
                     public ::testing::TestWithParam<std::tuple<DispatchCase, unsigned char>> {};

TEST_P(StubDispatch, DecodesInOrderFreesTheRequestCallsAndRepliesEmpty) {
  const auto& [c, moduleId] = GetParam();
  std::shared_ptr<IStub> stub = Make(c.kind);
  auto message = Message(c.methodId, c.args, moduleId);

  std::shared_ptr<ByteStream> reply = stub->Receive(message, serving);

  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Capacity(), 0);
  // The order matters: the request is freed once its arguments are decoded, before the
  // implementation runs, and the reply is allocated only after the call has returned.
  EXPECT_EQ(serving->events, (std::vector<std::string>{"Free", c.call, "Allocate 0"}));
  EXPECT_EQ(serving->freed, std::vector<std::shared_ptr<ByteStream>>{message});
  // Every argument byte was consumed. The stream can still be asked after Free because `message`
  // keeps it alive.
  EXPECT_EQ(message->Remaining(), 0);
  EXPECT_TRUE(reports.All().empty());
}

// The module id byte is not looked at: 0 dispatches like the id of "vorlu".
INSTANTIATE_TEST_SUITE_P(EveryMethod, StubDispatch,
                         ::testing::Combine(::testing::ValuesIn(DispatchCases()),
                                            ::testing::Values(kVorluModuleId, 0)),
                         [](const ::testing::TestParamInfo<StubDispatch::ParamType>& param) {
                           // Test names may hold only letters, digits and underscores. The module
                           // id prints as a decimal number, so 0x5A yields names such as
                           // startTest_module90.
                           return std::string(std::get<0>(param.param).name) + "_module" +
                                  std::to_string(std::get<1>(param.param));
                         });

class StubTest : public StubFixture, public ::testing::Test {};

TEST_F(StubTest, RegisterClientRepliesWithTheIdOfTheDiagnosticsStub) {
  management->handOut = diagnostics;
  // Makes the id of the stub that this call will publish predictable, and different from both
  // kStubId and the client's 77.
  serving->RaiseNextObjectId(500);
  std::shared_ptr<IStub> stub = Make(Kind::Management);
  auto message = Message(2, WireBytes().Int(77));

  std::shared_ptr<ByteStream> reply = stub->Receive(message, serving);

  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(PayloadOf(*reply), WireBytes().Int(500).bytes());
  // The reply is only the new object id, one int, hence 4 bytes. The diagnostics object itself
  // stays on this side, and the entry checked below ties id 500 to it.
  EXPECT_EQ(serving->events,
            (std::vector<std::string>{"Free", "registerClient proxy 77", "Allocate 4"}));
  const auto entry = serving->FindStub(500);
  ASSERT_NE(entry.stub, nullptr);
  EXPECT_EQ(entry.interfaceName, "Diagnostics");
  EXPECT_EQ(brokers->broker->getDiagnosticsInstance(entry.stub), diagnostics);
}

TEST_F(StubTest, HandshakeRepliesWithTheRootReferenceAndTheVersion) {
  // Built by hand because Make always uses kStubId, while the handshake has to answer with object
  // id 0.
  std::shared_ptr<IStub> root = brokers->broker->makeDiagnosticsManagementStub(
      management.get(), 0, serving, brokers, management);
  serving->SetRoot(root, "DiagnosticsManagement");
  auto message = Message(0, {}, 0);

  std::shared_ptr<ByteStream> reply = root->Receive(message, serving);

  ASSERT_NE(reply, nullptr);
  // 13 bytes in all: 4 for the object id, 4 for the string length and 5 for the characters of the
  // version.
  EXPECT_EQ(PayloadOf(*reply), WireBytes().Int(0).Str("2.1.0").bytes());
  // Unlike an ordinary method, the handshake allocates its reply before it frees the request.
  EXPECT_EQ(serving->events, (std::vector<std::string>{"Allocate 13", "Free"}));
  EXPECT_EQ(serving->freed, std::vector<std::shared_ptr<ByteStream>>{message});
  // The count was 1 when the stub was made and the handshake added one, so taking away 2 leaves 0.
  EXPECT_EQ(root->DecreaseReferenceCount(2), 0) << "the hand-out is counted on the root stub";
}

TEST_F(StubTest, ExceptionFromTheImplementationPassesAfterTheRequestWasFreed) {
  diagnostics->throwOnStart = true;
  std::shared_ptr<IStub> stub = Make(Kind::Diagnostics);
  auto message = Message(5, WireBytes().Str("g").Str("n").Bool(false).Raw(Encoded(SampleValue())));

  EXPECT_THROW(stub->Receive(message, serving), std::runtime_error);

  EXPECT_EQ(serving->freed, std::vector<std::shared_ptr<ByteStream>>{message});
  // The exception left Receive before the reply was allocated, so no buffer is left over from the
  // failed call.
  EXPECT_TRUE(serving->allocations.empty());
}

// A reference the implementation does not keep is released where it lets go of it, inside the
// call: a server can hand it to a thread of its own instead of the one serving the call.
TEST_F(StubTest, AReferenceTheImplementationLetsGoIsReleasedInsideTheCall) {
  diagnostics->keepObservers = false;
  std::shared_ptr<IStub> stub = Make(Kind::Diagnostics);

  // The id 77 becomes a proxy that the implementation drops. Its release request takes 13 bytes:
  // object id 4, module id 1, method id 4 and count 4.
  std::shared_ptr<ByteStream> reply = stub->Receive(Message(4, WireBytes().Int(77)), serving);

  ASSERT_NE(reply, nullptr);
  // The release (its request, sent; its reply, freed) comes before the reply's allocation.
  EXPECT_EQ(serving->events,
            (std::vector<std::string>{"Free", "unregisterClient proxy 77", "Allocate 13", "Send",
                                      "Free", "RemoveProxy 77", "let go", "Allocate 0"}));
}

// --- Unsupported ids ---

struct UnsupportedCase {
  const char* name;
  Kind kind;
  std::vector<int> ids;
  int line;
  const char* function;
};

void PrintTo(const UnsupportedCase& c, std::ostream* os) { *os << c.name; }

// The ids lie just outside each stub's own range, inside a neighbour's range, or are negative.
// Diagnostics serves 3 to 9, for instance, so 2 and 10 are its edges. The line numbers are the
// ones expected in the reports, so they must change together with what the stubs report.
const UnsupportedCase kUnsupported[] = {
    {"DiagnosticsManagement", Kind::Management, {3, 4, 5, 10, 18, -1}, 105,
     "zelk::iface::Vorlu::DiagnosticsManagementStub::Receive"},
    {"Diagnostics", Kind::Diagnostics, {0, 1, 2, 10, 11, 18, -1}, 284,
     "zelk::iface::Vorlu::DiagnosticsStub::Receive"},
    {"DiagnosticsObserver", Kind::Observer, {0, 1, 2, 3, 9, 18, -1, INT_MAX}, 481,
     "zelk::iface::Vorlu::DiagnosticsObserverStub::Receive"},
};

class StubUnsupported : public StubFixture, public ::testing::TestWithParam<UnsupportedCase> {};

TEST_P(StubUnsupported, ReportsAndRepliesWithNothing) {
  const UnsupportedCase& c = GetParam();
  std::shared_ptr<IStub> stub = Make(c.kind);
  for (int id : c.ids) {
    SCOPED_TRACE(id);
    // Starts each id with an empty list, so that the size check below counts the reports of this
    // id alone.
    reports.Clear();

    // Null means that there is no reply at all; a method without a result answers with an empty
    // stream instead.
    EXPECT_EQ(stub->Receive(Message(id, WireBytes().Int(1)), serving), nullptr);

    auto fatal = reports.Fatal();
    ASSERT_EQ(fatal.size(), 1u);
    ExpectReport(fatal[0], "vorlustub", c.line, c.function, "Unsupported method");
  }
  EXPECT_TRUE(serving->events.empty()) << "nothing allocated, freed or called";
}

INSTANTIATE_TEST_SUITE_P(EveryStub, StubUnsupported, ::testing::ValuesIn(kUnsupported), ByName());

// --- Release and counting ---

struct StubCase {
  // Used in three ways: as the test's name, as the interface name given to the registry and, with
  // "Stub" appended, as the class name in the expected report.
  const char* name;
  Kind kind;
  int releaseId;
  int negativeLine;
};

void PrintTo(const StubCase& c, std::ostream* os) { *os << c.name; }

const StubCase kStubs[] = {
    {"DiagnosticsManagement", Kind::Management, 1, 123},
    {"Diagnostics", Kind::Diagnostics, 3, 302},
    {"DiagnosticsObserver", Kind::Observer, 10, 499},
};

class StubCounting : public StubFixture, public ::testing::TestWithParam<StubCase> {};

TEST_P(StubCounting, ReleaseGoesToTheStubsOwnConnection) {
  const StubCase& c = GetParam();
  auto other = FakeConnection::Make(true);
  // Published rather than just made, because the release is carried out by the registry, which
  // must know the stub and its five hand-outs.
  std::shared_ptr<IStub> stub = Publish(c.kind, c.name, 5);
  ASSERT_EQ(stub->GetObjectId(), kStubId);
  auto message = Message(c.releaseId, WireBytes().Int(5));

  std::shared_ptr<ByteStream> reply = stub->Receive(message, other);

  ASSERT_EQ(serving->decreases.size(), 1u);
  EXPECT_EQ(serving->decreases[0].stub, stub.get());
  EXPECT_EQ(serving->decreases[0].count, 5);
  EXPECT_EQ(serving->decreases[0].interfaceName, c.name);
  EXPECT_EQ(serving->decreases[0].result, FakeConnection::ObjectRegistry::Release::kDone);
  // Only the registry's entry is gone; the local `stub` still keeps the object alive.
  EXPECT_EQ(serving->FindStub(kStubId).stub, nullptr) << "the last reference went";
  EXPECT_TRUE(other->decreases.empty());
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Capacity(), 0);
  // The buffers belong to the connection that carried the call, while the count is lowered on the
  // stub's own connection. As in the handshake, the reply is allocated before the request is
  // freed.
  EXPECT_EQ(other->events, (std::vector<std::string>{"Allocate 0", "Free"}));
  EXPECT_EQ(other->freed, std::vector<std::shared_ptr<ByteStream>>{message});
  EXPECT_TRUE(reports.All().empty()) << "5 handed out, 5 released";
}

// The stub passes the peer's count on unchecked and leaves the refusal to the runtime: its own
// count stays as it was.
TEST_P(StubCounting, ReleaseOfMoreThanWasHandedOutIsRefusedAndChangesNothing) {
  const StubCase& c = GetParam();
  std::shared_ptr<IStub> stub = Publish(c.kind, c.name, 2);

  // The peer gets its usual reply even though the release was refused; the refusal shows only in
  // the registry's result.
  EXPECT_NE(stub->Receive(Message(c.releaseId, WireBytes().Int(3)), serving), nullptr);

  ASSERT_EQ(serving->decreases.size(), 1u);
  EXPECT_EQ(serving->decreases[0].result, FakeConnection::ObjectRegistry::Release::kTooMany);
  EXPECT_EQ(serving->FindStub(kStubId).stub, stub);
  EXPECT_TRUE(reports.All().empty());
  EXPECT_EQ(stub->DecreaseReferenceCount(2), 0) << "both hand-outs still counted";
}

TEST_P(StubCounting, CountsHandOutsAndReportsANegativeCount) {
  const StubCase& c = GetParam();
  std::shared_ptr<IStub> stub = Make(c.kind);

  // Taking away 0 reads the count without changing it: a new stub starts at 1.
  EXPECT_EQ(stub->DecreaseReferenceCount(0), 1);
  EXPECT_EQ(stub->DecreaseReferenceCount(1), 0);
  EXPECT_TRUE(reports.All().empty());

  EXPECT_EQ(stub->DecreaseReferenceCount(1), -1);
  auto fatal = reports.Fatal();
  ASSERT_EQ(fatal.size(), 1u);
  ExpectReport(fatal[0], "vorlustub", c.negativeLine,
               std::string("zelk::iface::Vorlu::") + c.name + "Stub::DecreaseReferenceCount",
               "Negative reference count");

  // The negative count stays: two hand-outs and a release of 1 bring it back to 0.
  stub->IncreaseReferenceCount();
  stub->IncreaseReferenceCount();
  EXPECT_EQ(stub->DecreaseReferenceCount(1), 0);
}

TEST_P(StubCounting, KnowsItsIdAndObjectAndAcceptsEveryValue) {
  std::shared_ptr<IStub> stub = Make(GetParam().kind);
  EXPECT_EQ(stub->GetObjectId(), kStubId);
  EXPECT_EQ(stub->GetObjectPointer(), ObjectOf(GetParam().kind));
  EXPECT_TRUE(stub->Accepts(0));
  EXPECT_TRUE(stub->Accepts(1));
  EXPECT_TRUE(stub->Accepts(INT32_MAX));
}

INSTANTIATE_TEST_SUITE_P(EveryStub, StubCounting, ::testing::ValuesIn(kStubs), ByName());

}  // namespace
