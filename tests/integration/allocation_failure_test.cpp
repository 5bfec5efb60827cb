// A client of the library whose allocations fail, one at a time: each allocation this process
// makes while it connects, registers an observer, makes a call that the server answers through
// that observer, and lets go of its references fails in turn, one client's life per round. Each
// round ends within a bound and throws nothing but std::bad_alloc, the next client's life goes
// through whole, and the server goes on.
#include "failingnew.h"
#include "process_fixture.h"
#include "procstats.h"
#include "recording_observer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace {

using namespace ittest;
using namespace itpeer;
using testsupport::counted;
using testsupport::failIn;
using testsupport::Spared;
using testsupport::spared;

// The runtime's and the library's lines for each failure go nowhere unless KEP_TRACE_FILE says
// where.
const bool kTraceSet = ::setenv("KEP_TRACE_FILE", "/dev/null", 0) == 0;

class AllocationFailureFlow : public ProcessTest {};

// What came of one client's life: served through its observer, or not; the text of what it
// threw, if it threw.
struct Life {
  bool served = false;
  std::string thrown;
};

// A client's life on a thread of its own, with the allocation `failAt` after its start failing
// (none when negative); the program ends, reporting a hang, if it takes more than 10 s.
Life ClientLife(long failAt) {
  Life life;
  Bounded("a client's life with an allocation failing", 10s, [&] {
    char what[256] = "";  // copied without allocating: the exception's text goes with it
    bool served = false;
    failIn.store(failAt);
    try {
      if (auto management = IDiagnosticsManagement::Connect()) {
        auto observer = std::make_shared<RecordingObserver>();
        if (auto diagnostics = management->registerClient(observer)) {
          diagnostics->stopTest("echo", "life");  // answered with testStopped, inside the call
          Spared spare;
          const auto lines = observer->Lines();
          served = !lines.empty() && lines.back() == Line("testStopped", "echo", "life");
        }
      }  // the references go back here, allocations still failing
    } catch (const std::exception& e) {
      std::snprintf(what, sizeof what, "%s", e.what());
    }
    failIn.store(-1);
    life.served = served;
    life.thrown = what;
  });
  return life;
}

TEST_F(AllocationFailureFlow, EachFailingAllocationOfAClientsLifeEndsOnlyThatLife) {
  spared = true;
  const pid_t server = StartServer();
  ASSERT_TRUE(ClientLife(-1).served);
  const long before = testsupport::OpenSockets();
  counted = 0;
  ASSERT_TRUE(ClientLife(1L << 30).served);
  const long rounds = counted.load();
  ASSERT_GT(rounds, 0);

  int served = 0, unserved = 0, threw = 0;
  for (long n = 0; n < rounds; ++n) {
    const Life life = ClientLife(n);
    ASSERT_TRUE(life.thrown.empty() || life.thrown == std::bad_alloc().what())
        << "allocation " << n << " of " << rounds << " failed: the client's life threw \""
        << life.thrown << "\"";
    ++(!life.thrown.empty() ? threw : life.served ? served : unserved);
    ASSERT_TRUE(ClientLife(-1).served)
        << "allocation " << n << " failed: the next client's life did not go through";
  }
  // A release that could not be made leaves the peer's object, and what it holds of this end,
  // until the connection ends; an observer held by the server keeps such a connection open.
  std::this_thread::sleep_for(100ms);
  std::cout << "[ figures  ] a client's life: " << rounds << " allocations, each failed once: "
            << served << " served all the same, " << unserved << " not served, " << threw
            << " threw std::bad_alloc; " << testsupport::OpenSockets() - before
            << " connections left open by lost releases" << std::endl;
  EXPECT_GT(unserved + threw, 0) << "no failing allocation changed a client's life";
  EXPECT_TRUE(Children::Instance().Running(server)) << "the server ended";
}

}  // namespace
