// How many rounds a test that starts processes over and over runs. ThreadSanitizer holds every
// process a second at its exit, so such a test runs a fifth of its rounds there.
#ifndef VORLU_TESTS_PROCESSROUNDS_H
#define VORLU_TESTS_PROCESSROUNDS_H

namespace testsupport {

#if defined(__SANITIZE_THREAD__)
constexpr int ProcessRounds(int rounds) { return rounds / 5; }
#else
constexpr int ProcessRounds(int rounds) { return rounds; }
#endif

}  // namespace testsupport

#endif
