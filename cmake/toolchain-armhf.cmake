# 32-bit ARM (Debian armhf: ARMv7-A, hard-float, Thumb-2) on an x86-64 host. The compiler is
# clang, which targets ARM itself; headers, libraries, crt files and the linker are Debian's armhf
# cross packages (libstdc++-12-dev-armhf-cross, binutils-arm-linux-gnueabihf), the ones Debian's
# gcc cross compiler uses. That compiler cannot be installed next to gcc-multilib, which the m32
# build needs. Programs run under qemu-arm with the armhf libraries as their root (no binfmt).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(VORLU_ARMHF_TRIPLE arm-linux-gnueabihf)
set(VORLU_ARMHF_ROOT /usr/${VORLU_ARMHF_TRIPLE})

find_program(VORLU_ARMHF_CLANG NAMES clang clang-14 REQUIRED)
find_program(VORLU_ARMHF_CLANGXX NAMES clang++ clang++-14 REQUIRED)
set(CMAKE_C_COMPILER ${VORLU_ARMHF_CLANG})
set(CMAKE_CXX_COMPILER ${VORLU_ARMHF_CLANGXX})
set(flags "--target=${VORLU_ARMHF_TRIPLE} -march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb")
set(CMAKE_C_FLAGS_INIT "${flags}")
set(CMAKE_CXX_FLAGS_INIT "${flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${flags}")
# The cross binutils: the host's cannot read or archive ARM objects reliably.
set(CMAKE_AR /usr/bin/${VORLU_ARMHF_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${VORLU_ARMHF_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_NM /usr/bin/${VORLU_ARMHF_TRIPLE}-nm CACHE FILEPATH "")
set(CMAKE_OBJDUMP /usr/bin/${VORLU_ARMHF_TRIPLE}-objdump CACHE FILEPATH "")
set(CMAKE_STRIP /usr/bin/${VORLU_ARMHF_TRIPLE}-strip CACHE FILEPATH "")
set(CMAKE_LIBRARY_ARCHITECTURE ${VORLU_ARMHF_TRIPLE})
set(FIND_LIBRARY_USE_LIB64_PATHS OFF)

find_program(VORLU_QEMU_ARM qemu-arm REQUIRED)
# Cached, so that scripts/ci/ reads it from the build (lib.sh: runner).
set(CMAKE_CROSSCOMPILING_EMULATOR ${VORLU_QEMU_ARM} -L ${VORLU_ARMHF_ROOT} CACHE STRING
  "runs the build's programs")

# GoogleTest for armhf is built from Debian's sources into this prefix (scripts/deps.sh).
list(PREPEND CMAKE_PREFIX_PATH "$ENV{VORLU_ARMHF_PREFIX}" "/opt/vorlu-armhf")
