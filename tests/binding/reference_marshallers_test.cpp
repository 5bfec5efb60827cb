// Interface-reference marshallers: the four paths (encode and decode, at home and away), a
// reference returning home, refused encodings and decode failures.
#include "common.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace testsupport;
using namespace zelk::iface::Vorlu;
using zelk::proglibs::narvo::IProxy;
using zelk::proglibs::narvo::IStub;
using zelk::proglibs::narvo::StreamError;

// Left undefined on purpose of the type system: an interface without a specialization below fails
// to compile when used with the fixture. Each specialization supplies the types and expected
// values that differ between interfaces, so the tests are written once.
template <typename I>
struct RefInfo;

template <>
struct RefInfo<IDiagnosticsManagement> {
  using Marshaller = DiagnosticsManagementMarshaller;
  using Local = RecordingManagement;
  using Other = IDiagnostics;  // an interface whose stub is not this one's
  // Tells which end holds the implementation. The fixture builds its home connection with this
  // value and its away connection with the opposite one.
  static constexpr bool homeIsServer = true;
  static constexpr const char* name = "DiagnosticsManagement";
  // The number expected in the message a proxy sends when it gives its references back, between
  // the 0x5A byte and the reference count.
  static constexpr int releaseId = 1;
  // Compared exactly in the decode failure report, and different for each interface: 200 here, 246
  // and 292 below.
  static constexpr int decodeLine = 200;
  // A pointer to a virtual member still dispatches on the object it is applied to, so calling it
  // on a CountingBroker runs the counting override.
  static constexpr auto makeProxy = &InterfaceBroker::makeDiagnosticsManagementProxy;
};

template <>
struct RefInfo<IDiagnostics> {
  using Marshaller = DiagnosticsMarshaller;
  using Local = RecordingDiagnostics;
  using Other = IDiagnosticsObserver;
  static constexpr bool homeIsServer = true;
  static constexpr const char* name = "Diagnostics";
  static constexpr int releaseId = 3;
  static constexpr int decodeLine = 246;
  static constexpr auto makeProxy = &InterfaceBroker::makeDiagnosticsProxy;
};

template <>
struct RefInfo<IDiagnosticsObserver> {
  using Marshaller = DiagnosticsObserverMarshaller;
  using Local = RecordingObserver;
  using Other = IDiagnosticsManagement;
  // The one interface here whose implementation lives at the client, so home and away swap roles
  // compared with the other two.
  static constexpr bool homeIsServer = false;
  static constexpr const char* name = "DiagnosticsObserver";
  static constexpr int releaseId = 10;
  static constexpr int decodeLine = 292;
  static constexpr auto makeProxy = &InterfaceBroker::makeDiagnosticsObserverProxy;
};

// Overloads on the object's interface type, so a typed test can use one name for the three stub
// makers. The raw pointer passes the object's address, while the shared_ptr passes a reference to
// it.
std::shared_ptr<IStub> StubOf(InterfaceBroker& broker, const std::shared_ptr<FakeConnection>& c,
                              const std::shared_ptr<InterfaceBrokers>& brokers, int id,
                              std::shared_ptr<IDiagnosticsManagement> object) {
  return broker.makeDiagnosticsManagementStub(object.get(), id, c, brokers, object);
}
std::shared_ptr<IStub> StubOf(InterfaceBroker& broker, const std::shared_ptr<FakeConnection>& c,
                              const std::shared_ptr<InterfaceBrokers>& brokers, int id,
                              std::shared_ptr<IDiagnostics> object) {
  return broker.makeDiagnosticsStub(object.get(), id, c, brokers, object);
}
std::shared_ptr<IStub> StubOf(InterfaceBroker& broker, const std::shared_ptr<FakeConnection>& c,
                              const std::shared_ptr<InterfaceBrokers>& brokers, int id,
                              std::shared_ptr<IDiagnosticsObserver> object) {
  return broker.makeDiagnosticsObserverStub(object.get(), id, c, brokers, object);
}

// Every proxy maker hands out a proxy of the wrong interface.
class WrongProxyBroker : public InterfaceBroker {
 public:
  std::shared_ptr<IProxy> makeDiagnosticsManagementProxy(
      int id, std::shared_ptr<ConnectionHandler> h, std::shared_ptr<InterfaceBrokers> b) override {
    // The base version is named explicitly because the overrides form a ring. Unqualified calls
    // would go from management to diagnostics to observer and back to management without end.
    return InterfaceBroker::makeDiagnosticsProxy(id, h, b);
  }
  std::shared_ptr<IProxy> makeDiagnosticsProxy(int id, std::shared_ptr<ConnectionHandler> h,
                                               std::shared_ptr<InterfaceBrokers> b) override {
    return InterfaceBroker::makeDiagnosticsObserverProxy(id, h, b);
  }
  std::shared_ptr<IProxy> makeDiagnosticsObserverProxy(
      int id, std::shared_ptr<ConnectionHandler> h, std::shared_ptr<InterfaceBrokers> b) override {
    return InterfaceBroker::makeDiagnosticsManagementProxy(id, h, b);
  }
};

template <typename I>
class ReferenceMarshaller : public ::testing::Test {
 protected:
  using Info = RefInfo<I>;
  using M = typename Info::Marshaller;

  ~ReferenceMarshaller() override {
    // Closing happens in the destructor body, while the brokers, the log and the local object
    // still exist; members are destroyed only afterwards.
    home->Close();
    away->Close();
  }

  Bytes EncodeOn(const std::shared_ptr<FakeConnection>& connection, std::shared_ptr<I> reference) {
    auto stream = std::make_shared<ByteStream>(4);
    M::Encode(stream, reference, connection, brokers);
    return PayloadOf(*stream);
  }
  // Leaving out the last argument selects the fixture's counting brokers; a test passes its own to
  // change what gets made.
  std::shared_ptr<I> DecodeOn(const std::shared_ptr<FakeConnection>& connection,
                              const Bytes& bytes,
                              const std::shared_ptr<InterfaceBrokers>& with = nullptr) {
    return M::Decode(std::make_shared<ByteStream>(bytes), connection, with ? with : brokers);
  }
  void ExpectDecodeReport() {
    auto fatal = reports.Fatal();
    // Guards the index below. A failed ASSERT leaves only this helper, not the test that called
    // it.
    ASSERT_EQ(fatal.size(), 1u);
    ExpectReport(fatal[0], "vorlumarshaller", Info::decodeLine,
                 std::string("zelk::iface::Vorlu::") + Info::name + "Marshaller::Decode",
                 std::string("Failed to decode ") + Info::name);
  }

  std::shared_ptr<FakeConnection> home = FakeConnection::Make(Info::homeIsServer);
  std::shared_ptr<FakeConnection> away = FakeConnection::Make(!Info::homeIsServer);
  // Must be declared before brokers, whose initializer writes through its address. Declared after
  // it, this null initializer would wipe the pointer again.
  CountingBroker* broker = nullptr;
  std::shared_ptr<InterfaceBrokers> brokers = MakeCountingBrokers(&broker);
  // Declared before local, which keeps a pointer to it, so the log is also destroyed after the
  // fixture's own reference to the recorder.
  std::vector<std::string> log;
  std::shared_ptr<I> local = std::make_shared<typename Info::Local>(&log);
  CapturedReports reports;
};

using Interfaces = ::testing::Types<IDiagnosticsManagement, IDiagnostics, IDiagnosticsObserver>;

class InterfaceNames {
 public:
  // GoogleTest calls this with the type's index, ignored here, so that suites carry the interface
  // name instead of a number.
  template <typename I>
  static std::string GetName(int) {
    return RefInfo<I>::name;
  }
};

TYPED_TEST_SUITE(ReferenceMarshaller, Interfaces, InterfaceNames);

TYPED_TEST(ReferenceMarshaller, SizeIsFourBytesWhateverTheReference) {
  using Marshaller = typename TestFixture::M;
  // Null is accepted here although Encode refuses it, because the size does not depend on the
  // reference.
  EXPECT_EQ(Marshaller::SizeOf(nullptr), 4);
  EXPECT_EQ(Marshaller::SizeOf(this->local), 4);
}

TYPED_TEST(ReferenceMarshaller, AtHomeEncodingPublishesTheObjectThroughOneCountedStub) {
  this->home->RaiseNextObjectId(31);

  EXPECT_EQ(this->EncodeOn(this->home, this->local), WireBytes().Int(31).bytes());
  // The second encoding must find the stub made by the first: the same id 31 is written and
  // stubsMade stays 1.
  EXPECT_EQ(this->EncodeOn(this->home, this->local), WireBytes().Int(31).bytes());

  EXPECT_EQ(this->broker->stubsMade, 1);
  const auto entry = this->home->FindStub(31);
  ASSERT_NE(entry.stub, nullptr);
  EXPECT_EQ(entry.interfaceName, TestFixture::Info::name);
  EXPECT_EQ(entry.object, static_cast<void*>(this->local.get()));
  // Two encodings count two references, so taking away 2 must leave exactly 0.
  EXPECT_EQ(entry.stub->DecreaseReferenceCount(2), 0) << "both hand-outs counted";
}

TYPED_TEST(ReferenceMarshaller, ReferenceReturningHomeDecodesToTheImplementationItself) {
  const Bytes id = this->EncodeOn(this->home, this->local);

  std::shared_ptr<TypeParam> back = this->DecodeOn(this->home, id);

  EXPECT_EQ(back, this->local);
  // Equal pointers only prove equal addresses. Neither side ordering before the other by owner
  // proves a common control block, so the result really keeps the implementation alive.
  EXPECT_FALSE(back.owner_before(this->local) || this->local.owner_before(back))
      << "shares ownership with the stub's reference";
  EXPECT_EQ(this->broker->proxiesMade, 0);
  EXPECT_EQ(this->home->getOrCreateProxyCalls, 0);
  EXPECT_TRUE(this->reports.All().empty());
}

TYPED_TEST(ReferenceMarshaller, AwayDecodingGivesOneProxyThatCountsEveryArrival) {
  std::shared_ptr<TypeParam> first = this->DecodeOn(this->away, WireBytes().Int(9));
  // The same id arrives twice, so the connection should return the existing proxy and count a
  // second reference on it.
  std::shared_ptr<TypeParam> second = this->DecodeOn(this->away, WireBytes().Int(9));

  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(std::dynamic_pointer_cast<IProxy>(first)->GetObjectId(), 9);
  EXPECT_EQ(this->broker->proxiesMade, 1);
  EXPECT_EQ(this->away->getStubCalls, 0);

  first.reset();
  second.reset();
  // Comparing with a one-element vector demands a single message: nothing for the first reset,
  // then one release with count 2 when the last holder goes.
  EXPECT_EQ(this->away->sent, std::vector<Bytes>{WireBytes()
                                                     .Int(9)
                                                     .Byte(0x5A)
                                                     .Int(TestFixture::Info::releaseId)
                                                     .Int(2)
                                                     .bytes()});
}

TYPED_TEST(ReferenceMarshaller, AwayEncodingWritesTheProxysRemoteIdAndTouchesNoRegistry) {
  // Made directly by the broker rather than through the connection, so the registry counters
  // checked below start at zero and id 12 can only come from the proxy.
  std::shared_ptr<TypeParam> proxy = As<TypeParam>(
      ((*this->brokers->broker).*TestFixture::Info::makeProxy)(12, this->away, this->brokers));

  EXPECT_EQ(this->EncodeOn(this->away, proxy), WireBytes().Int(12).bytes());

  EXPECT_EQ(this->away->getOrCreateStubCalls, 0);
  EXPECT_EQ(this->away->getStubCalls, 0);
  EXPECT_EQ(this->away->getOrCreateProxyCalls, 0);
}

TYPED_TEST(ReferenceMarshaller, ReferencesWithNoIdOnTheWireAreRefusedBeforeWriting) {
  using Marshaller = typename TestFixture::M;
  // One stream serves the three refused calls, so the final size of 0 shows that none of them
  // wrote anything.
  auto stream = std::make_shared<ByteStream>(4);

  EXPECT_THROW(Marshaller::Encode(stream, nullptr, this->home, this->brokers), std::invalid_argument);
  EXPECT_THROW(Marshaller::Encode(stream, nullptr, this->away, this->brokers), std::invalid_argument);
  EXPECT_THROW(Marshaller::Encode(stream, this->local, this->away, this->brokers), std::invalid_argument)
      << "a local object away from its home side";

  EXPECT_EQ(stream->Size(), 0);
  // The refusals must also come before a stub is requested, or an object would be published with
  // no id sent for it.
  EXPECT_EQ(this->home->getOrCreateStubCalls + this->away->getOrCreateStubCalls, 0);
  EXPECT_TRUE(this->reports.All().empty());
}

TYPED_TEST(ReferenceMarshaller, AtHomeAnIdNamingNoStubIsReported) {
  // No stub was made on this connection, so id 99 finds nothing. The failure shows as a null
  // result plus a report, not as an exception.
  EXPECT_EQ(this->DecodeOn(this->home, WireBytes().Int(99)), nullptr);
  this->ExpectDecodeReport();
}

TYPED_TEST(ReferenceMarshaller, AtHomeAnIdNamingAStubOfAnotherInterfaceIsReported) {
  using Other = typename TestFixture::Info::Other;
  std::vector<std::string> otherLog;
  std::shared_ptr<Other> other = std::make_shared<typename RefInfo<Other>::Local>(&otherLog);
  this->home->RaiseNextObjectId(5);
  // Puts a stub of the other interface under id 5. The assertion makes sure it exists, so the null
  // result below comes from the interface mismatch and not from an unknown id.
  ASSERT_NE(this->home->GetOrCreateStub(other.get(), RefInfo<Other>::name,
                                        [&](void*, int id, auto) {
                                          return StubOf(*this->brokers->broker, this->home,
                                                        this->brokers, id, other);
                                        }),
            nullptr);

  EXPECT_EQ(this->DecodeOn(this->home, WireBytes().Int(5)), nullptr);
  this->ExpectDecodeReport();
}

TYPED_TEST(ReferenceMarshaller, AwayAProxyOfAnotherInterfaceIsReported) {
  auto wrong = std::make_shared<InterfaceBrokers>();
  wrong->broker = std::make_unique<WrongProxyBroker>();

  // A proxy is made for id 6, but it does not implement the requested interface, so decoding must
  // give null and report it.
  EXPECT_EQ(this->DecodeOn(this->away, WireBytes().Int(6), wrong), nullptr);
  this->ExpectDecodeReport();
}

TYPED_TEST(ReferenceMarshaller, ShortStreamThrowsWithoutAReport) {
  // Three bytes are one short of the four an id takes. The read throws before a proxy is
  // requested, and unlike the mismatches above it leaves no report.
  EXPECT_THROW(this->DecodeOn(this->away, Bytes{1, 2, 3}), StreamError);
  EXPECT_EQ(this->away->getOrCreateProxyCalls, 0);
  EXPECT_TRUE(this->reports.All().empty());
}

}  // namespace
