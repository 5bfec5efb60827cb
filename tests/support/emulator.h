// Starting the build's own programs from a test. A cross build's programs cannot be run by the
// kernel: they run under the build's emulator (CMAKE_CROSSCOMPILING_EMULATOR, e.g. qemu-arm for
// armhf), whose words the build passes in VORLU_TEST_EMULATOR. A native build passes "".
#ifndef VORLU_TESTS_EMULATOR_H
#define VORLU_TESTS_EMULATOR_H

#include <sstream>
#include <string>
#include <vector>

#ifndef VORLU_TEST_EMULATOR
#define VORLU_TEST_EMULATOR ""
#endif

namespace testsupport {

// `argv` with the emulator in front: what to exec. A program of the host's own (under /bin/ or
// /usr/bin/, a shell say) runs as it is.
inline std::vector<std::string> Emulated(std::vector<std::string> argv) {
  if (!argv.empty() && (argv[0].rfind("/bin/", 0) == 0 || argv[0].rfind("/usr/bin/", 0) == 0)) {
    return argv;
  }
  std::vector<std::string> out;
  std::istringstream words(VORLU_TEST_EMULATOR);
  for (std::string word; words >> word;) out.push_back(word);
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// A program of this build as words for a shell's command line, with the emulator in front.
inline std::string EmulatedCommand(const std::string& program) {
  std::string line;
  for (const std::string& word : Emulated({program})) line += (line.empty() ? "" : " ") + word;
  return line;
}

}  // namespace testsupport

#endif
