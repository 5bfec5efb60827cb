// The diagnostics service: the three interfaces that applications implement and call.
//
// IDiagnosticsManagement and IDiagnostics are implemented by the server, IDiagnosticsObserver by
// each client. Objects are always held and passed as std::shared_ptr ("interface references"); a
// reference to an object of the other process is a proxy that forwards every call and waits for
// its answer.
#ifndef VORLU_INTERFACES_H
#define VORLU_INTERFACES_H

#include <vorlu/enums.h>
#include <vorlu/export.h>
#include <vorlu/mediaid.h>
#include <vorlu/runtimetypes.h>
#include <vorlu/testvalue.h>

#include <memory>
#include <string>

namespace zelk {
namespace iface {
namespace Vorlu {

// Implemented by a client: the server reports the progress of its tests here.
struct VORLU_API IDiagnosticsObserver {
  virtual void testStartResult(const std::string& testGroup, const std::string& testName,
                               StartTestResult result) = 0;
  virtual void testStarted(const std::string& testGroup, const std::string& testName) = 0;
  virtual void testMessage(const std::string& testGroup, const std::string& testName,
                           const std::string& message) = 0;
  virtual void testValueChanged(const std::string& testGroup, const std::string& testName,
                                const std::string& valueName, const TestValue& value) = 0;
  virtual void testStopped(const std::string& testGroup, const std::string& testName) = 0;
  virtual void testValueRequested(const std::string& testGroup, const std::string& testName,
                                  const std::string& valueName, const TestValue& value) = 0;
  virtual void testEnded(const std::string& testGroup, const std::string& testName,
                         TestEndedReason reason) = 0;
  virtual ~IDiagnosticsObserver();
};

// Implemented by the server, handed to a client by registerClient: drives diagnostic tests.
struct VORLU_API IDiagnostics {
  virtual void unregisterClient(std::shared_ptr<IDiagnosticsObserver> observer) = 0;
  virtual void startTest(const std::string& testGroup, const std::string& testName, bool flag,
                         const TestValue& parameter) = 0;
  virtual void stopTest(const std::string& testGroup, const std::string& testName) = 0;
  virtual void sendTestInput(const std::string& testGroup, const std::string& testName,
                             const std::string& input) = 0;
  virtual void setTestValue(const std::string& testGroup, const std::string& testName,
                            const std::string& valueName, const TestValue& value) = 0;
  virtual void setTestMedia(const std::string& testGroup, const std::string& testName,
                            const MediaId& media) = 0;
  virtual ~IDiagnostics();
};

// Implemented by the server: the root object a client reaches when it connects.
struct VORLU_API IDiagnosticsManagement {
  virtual std::shared_ptr<IDiagnostics> registerClient(
      std::shared_ptr<IDiagnosticsObserver> observer) = 0;
  virtual ~IDiagnosticsManagement();

  // Client side. Connects to the registered server, checks its interface version and returns its
  // management object; an empty reference when no server can be reached. The plain form makes
  // its proxies and stubs with MakeInterfaceBrokers(), the other with the caller's brokers
  // (which must not be empty).
  static std::shared_ptr<IDiagnosticsManagement> Connect();
  static std::shared_ptr<IDiagnosticsManagement> ConnectUsingBrokers(
      std::shared_ptr<InterfaceBrokers> brokers);

 protected:
  // Server side, for the server's class derived from this one. Publishes `server` as the root
  // object of every client connection; a second registration replaces the first. Not to be
  // called concurrently with one another.
  static void RegisterServer(std::shared_ptr<IDiagnosticsManagement> server);
  static void RegisterServerUsingBrokers(std::shared_ptr<IDiagnosticsManagement> server,
                                         std::shared_ptr<InterfaceBrokers> brokers);
  // Stops serving, then lets go of the registered server.
  static void UnregisterServer();
};

}  // namespace Vorlu
}  // namespace iface
}  // namespace zelk

#endif
