#include "forkguard.h"

#include <pthread.h>

namespace zelk {
namespace proglibs {
namespace narvo {

namespace {
std::atomic<unsigned> forks{0};
}  // namespace

unsigned ForkGeneration() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1); });
    return true;
  }();
  (void)registered;
  return forks.load(std::memory_order_relaxed);
}

}  // namespace narvo
}  // namespace proglibs
}  // namespace zelk
