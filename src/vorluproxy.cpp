// The proxies' methods: each is one call of the frame with its method id and arguments.
#include "vorluproxy.h"

namespace zelk {
namespace iface {
namespace Vorlu {

namespace {

// Passed to CallForResult, which uses it only when no reply came back. The other methods return
// nothing and go through Call, which hands even an empty reply back without a report.
constexpr ReportSite kRegisterClientLost{
    __FILE__, 87, "zelk::iface::Vorlu::DiagnosticsManagementProxy::registerClient",
    "The connection was lost unexpectedly during method call but "
    "'DiagnosticsManagement.registerClient' has a return value or out params!"};

}  // namespace

using namespace methods;

// --- DiagnosticsManagementProxy ---

std::shared_ptr<IDiagnostics> DiagnosticsManagementProxy::registerClient(
    std::shared_ptr<IDiagnosticsObserver> observer) {
  // The result type is named explicitly because it cannot be deduced from the arguments. After a
  // lost connection the caller gets an empty pointer once the report returns, so the result needs
  // a check before use.
  return CallForResult<std::shared_ptr<IDiagnostics>>(kRegisterClient, kRegisterClientLost,
                                                      observer);
}

// --- DiagnosticsProxy ---

void DiagnosticsProxy::unregisterClient(std::shared_ptr<IDiagnosticsObserver> observer) {
  // Returns nothing, yet still waits: SendCall asks Send to wait for every call.
  Call(kUnregisterClient, observer);
}
void DiagnosticsProxy::startTest(const std::string& testGroup, const std::string& testName,
                                 bool flag, const TestValue& parameter) {
  // The arguments are encoded in the order given here, and each one's static type selects its Wire
  // encoding. Order and types must therefore match what the receiver reads for this method id.
  Call(kStartTest, testGroup, testName, flag, parameter);
}
void DiagnosticsProxy::stopTest(const std::string& testGroup, const std::string& testName) {
  Call(kStopTest, testGroup, testName);
}
void DiagnosticsProxy::sendTestInput(const std::string& testGroup, const std::string& testName,
                                     const std::string& input) {
  // All three arguments are strings, so exchanging two of them would compile and be sent with the
  // meanings swapped.
  Call(kSendTestInput, testGroup, testName, input);
}
void DiagnosticsProxy::setTestValue(const std::string& testGroup, const std::string& testName,
                                    const std::string& valueName, const TestValue& value) {
  // The name of the value goes before the value itself, after the two strings that identify the
  // test.
  Call(kSetTestValue, testGroup, testName, valueName, value);
}
void DiagnosticsProxy::setTestMedia(const std::string& testGroup, const std::string& testName,
                                    const MediaId& media) {
  Call(kSetTestMedia, testGroup, testName, media);
}

// --- DiagnosticsObserverProxy ---

void DiagnosticsObserverProxy::testStartResult(const std::string& testGroup,
                                               const std::string& testName,
                                               StartTestResult result) {
  // From here on the calls go to an observer, through the same Call frame. The result is sent as
  // an enumeration after the two names.
  Call(kTestStartResult, testGroup, testName, result);
}
void DiagnosticsObserverProxy::testStarted(const std::string& testGroup,
                                           const std::string& testName) {
  Call(kTestStarted, testGroup, testName);
}
void DiagnosticsObserverProxy::testMessage(const std::string& testGroup,
                                           const std::string& testName,
                                           const std::string& message) {
  Call(kTestMessage, testGroup, testName, message);
}
void DiagnosticsObserverProxy::testValueChanged(const std::string& testGroup,
                                                const std::string& testName,
                                                const std::string& valueName,
                                                const TestValue& value) {
  // Has the same argument list as testValueRequested, so only the method id tells the two messages
  // apart.
  Call(kTestValueChanged, testGroup, testName, valueName, value);
}
void DiagnosticsObserverProxy::testStopped(const std::string& testGroup,
                                           const std::string& testName) {
  Call(kTestStopped, testGroup, testName);
}
void DiagnosticsObserverProxy::testValueRequested(const std::string& testGroup,
                                                  const std::string& testName,
                                                  const std::string& valueName,
                                                  const TestValue& value) {
  // Using the id of testValueChanged here would go unnoticed by the compiler, as both ids are
  // plain method numbers with equal arguments.
  Call(kTestValueRequested, testGroup, testName, valueName, value);
}
void DiagnosticsObserverProxy::testEnded(const std::string& testGroup,
                                         const std::string& testName, TestEndedReason reason) {
  // The reason is encoded last, after the names.
  Call(kTestEnded, testGroup, testName, reason);
}

}  // namespace Vorlu
}  // namespace iface
}  // namespace zelk
