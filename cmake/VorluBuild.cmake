# How the project's own targets are built, the same whether this project is the top-level one or
# a guest in a consumer's build (add_subdirectory, FetchContent): nothing here sets a global.
include_guard(GLOBAL)
include(GNUInstallDirs)

option(VORLU_WERROR "Treat the project's warnings as errors (on in the presets and CI)" OFF)

# vorlu_warnings(TARGET): the warnings of the project's own code; third-party code gets none.
function(vorlu_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
    -Wno-sign-conversion -Wnon-virtual-dtor -Woverloaded-virtual $<$<BOOL:${VORLU_WERROR}>:-Werror>)
endfunction()

# vorlu_library(TARGET): one of the package's shared libraries (or the objects of one). It is
# compiled as C++17 without extensions and with hidden symbols (the export macros open what the
# headers declare), and its users get C++17 as a usage requirement, since the headers need it.
# Installed, it finds its sibling libraries in its own directory.
function(vorlu_library target)
  target_compile_features(${target} PUBLIC cxx_std_17)
  set_target_properties(${target} PROPERTIES
    CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON POSITION_INDEPENDENT_CODE ON
    INSTALL_RPATH "$ORIGIN")
  vorlu_warnings(${target})
endfunction()

# vorlu_program(TARGET): a program the package installs into the bin directory (with
# VORLU_INSTALL). It finds the libraries through a run path relative to its own directory, so the
# installed tree runs from any prefix, moved or not.
file(RELATIVE_PATH VORLU_BINDIR_TO_LIBDIR ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
function(vorlu_program target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${VORLU_BINDIR_TO_LIBDIR}")
  vorlu_warnings(${target})
  if(VORLU_INSTALL)
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endfunction()
