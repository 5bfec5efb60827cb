# 32-bit ARM (Debian armhf: ARMv7-A, hard-float VFPv3-D16, Thumb-2) on an x86-64 host, with
# Debian's gcc cross compiler (g++-arm-linux-gnueabihf), whose defaults are that baseline, and its
# armhf headers and libraries under /usr/arm-linux-gnueabihf. CMake finds the cross binutils by
# the compiler's prefix. Programs run under qemu-arm with the armhf libraries as their root (no
# binfmt).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(VORLU_ARMHF_TRIPLE arm-linux-gnueabihf)
set(VORLU_ARMHF_ROOT /usr/${VORLU_ARMHF_TRIPLE})

find_program(VORLU_ARMHF_CC ${VORLU_ARMHF_TRIPLE}-gcc REQUIRED)
find_program(VORLU_ARMHF_CXX ${VORLU_ARMHF_TRIPLE}-g++ REQUIRED)
set(CMAKE_C_COMPILER ${VORLU_ARMHF_CC})
set(CMAKE_CXX_COMPILER ${VORLU_ARMHF_CXX})
set(CMAKE_LIBRARY_ARCHITECTURE ${VORLU_ARMHF_TRIPLE})
set(FIND_LIBRARY_USE_LIB64_PATHS OFF)

find_program(VORLU_QEMU_ARM qemu-arm REQUIRED)
# Cached, so that scripts/ci/ reads it from the build (lib.sh: runner).
set(CMAKE_CROSSCOMPILING_EMULATOR ${VORLU_QEMU_ARM} -L ${VORLU_ARMHF_ROOT} CACHE STRING
  "runs the build's programs")

# GoogleTest for armhf is built from Debian's sources into this prefix (scripts/deps.sh).
list(PREPEND CMAKE_PREFIX_PATH "$ENV{VORLU_ARMHF_PREFIX}" "/opt/vorlu-armhf")
