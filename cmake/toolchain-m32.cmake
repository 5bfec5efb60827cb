# 32-bit x86 build on an x86-64 host with g++ -m32 (g++-12-multilib: the 32-bit C and C++
# libraries and headers).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
# The kernel's <asm/...> headers. Debian has the x86 ones only in /usr/include/x86_64-linux-gnu/asm,
# which g++ -m32 does not search; they serve i386, x86-64 and x32 alike (each picks its own
# definitions by __i386__, __x86_64__ and __ILP32__). gcc-multilib would link them as
# /usr/include/asm, but it conflicts with the gcc cross compilers (the armhf build), so the build
# tree gets a directory holding only that link, searched after the system's own directories: the
# rest of /usr/include/x86_64-linux-gnu is configured for 64-bit and must stay out of sight.
set(VORLU_M32_INCLUDE ${CMAKE_BINARY_DIR}/m32-include)
if(NOT EXISTS ${VORLU_M32_INCLUDE}/asm)
  file(MAKE_DIRECTORY ${VORLU_M32_INCLUDE})
  file(CREATE_LINK /usr/include/x86_64-linux-gnu/asm ${VORLU_M32_INCLUDE}/asm SYMBOLIC)
endif()
set(CMAKE_C_FLAGS_INIT "-m32 -idirafter ${VORLU_M32_INCLUDE}")
set(CMAKE_CXX_FLAGS_INIT "-m32 -idirafter ${VORLU_M32_INCLUDE}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(FIND_LIBRARY_USE_LIB64_PATHS OFF)
# GoogleTest for 32-bit is built from Debian's sources into this prefix (scripts/deps.sh).
list(PREPEND CMAKE_PREFIX_PATH "$ENV{VORLU_M32_PREFIX}" "/opt/vorlu-m32")
