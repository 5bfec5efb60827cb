# The fuzz targets, shared by the libFuzzer build (fuzz/CMakeLists.txt) and by the replay of the
# kept inputs in the normal build (tests/stress/CMakeLists.txt).
#
# Each target is one source under targets/ defining LLVMFuzzerTestOneInput. It links a static
# copy of the three libraries, so that it reaches the internal stubs and runtime layers that the
# shared libraries do not export: for the replay, the very objects of libvorlu, libnarvo and
# libkep; for libFuzzer, their sources compiled again with its coverage instrumentation.
include_guard(GLOBAL)

set(VORLU_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(VORLU_FUZZ_TARGETS
  value_testvalue value_mediaid value_enums base_marshallers
  stub_management stub_diagnostics stub_observer
  frame hello connection)

# vorlu_fuzz_core(NAME [OPTIONS flags...]): a static library with the sources of kep, narvo and
# vorlu, compiled as those targets compile them, plus `flags`.
function(vorlu_fuzz_core name)
  cmake_parse_arguments(C "" "" "OPTIONS" ${ARGN})
  set(sources)
  foreach(lib kep_objects narvo_objects vorlu_objects)
    get_target_property(dir ${lib} SOURCE_DIR)
    get_target_property(srcs ${lib} SOURCES)
    foreach(s ${srcs})
      if(NOT IS_ABSOLUTE ${s})
        set(s ${dir}/${s})
      endif()
      list(APPEND sources ${s})
    endforeach()
    get_target_property(defs ${lib} COMPILE_DEFINITIONS)
    if(defs)
      list(APPEND all_defs ${defs})
    endif()
    get_target_property(incs ${lib} INCLUDE_DIRECTORIES)
    if(incs)
      list(APPEND all_incs ${incs})
    endif()
  endforeach()
  add_library(${name} STATIC ${sources})
  target_compile_definitions(${name} PUBLIC ${all_defs})
  target_include_directories(${name} PUBLIC ${all_incs}
    ${VORLU_FUZZ_DIR}/support
    $<TARGET_PROPERTY:narvo_objects,SOURCE_DIR>/src)
  # Reports name the source as src/<unit>.cpp, as they do from libvorlu.
  target_compile_options(${name} PRIVATE -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/= ${C_OPTIONS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  find_package(Threads REQUIRED)
  target_link_libraries(${name} PUBLIC Threads::Threads)
endfunction()

# vorlu_fuzz_replay(): one replay executable per target, run by ctest over the target's seed
# corpus and its kept regression inputs.
function(vorlu_fuzz_replay)
  if(TARGET fuzz_replay_core)
    return()
  endif()
  add_library(fuzz_replay_core STATIC $<TARGET_OBJECTS:kep_objects>
    $<TARGET_OBJECTS:narvo_objects> $<TARGET_OBJECTS:vorlu_objects>)
  # The targets see the headers as the libraries' own units do.
  target_compile_definitions(fuzz_replay_core PUBLIC KEP_BUILDING NARVO_BUILDING VORLU_BUILDING)
  target_include_directories(fuzz_replay_core PUBLIC
    $<TARGET_PROPERTY:kep_objects,INTERFACE_INCLUDE_DIRECTORIES>
    $<TARGET_PROPERTY:narvo_objects,INTERFACE_INCLUDE_DIRECTORIES>
    $<TARGET_PROPERTY:vorlu_objects,INTERFACE_INCLUDE_DIRECTORIES>
    $<TARGET_PROPERTY:narvo_objects,SOURCE_DIR>/src
    $<TARGET_PROPERTY:vorlu_objects,SOURCE_DIR>
    ${VORLU_FUZZ_DIR}/support)
  find_package(Threads REQUIRED)
  target_link_libraries(fuzz_replay_core PUBLIC Threads::Threads)
  add_library(fuzz_replay_main OBJECT ${VORLU_FUZZ_DIR}/support/replay_main.cpp)
  vorlu_warnings(fuzz_replay_main)
  foreach(t ${VORLU_FUZZ_TARGETS})
    add_executable(fuzz_replay_${t} ${VORLU_FUZZ_DIR}/targets/${t}.cpp
      $<TARGET_OBJECTS:fuzz_replay_main>)
    target_link_libraries(fuzz_replay_${t} PRIVATE fuzz_replay_core)
    vorlu_warnings(fuzz_replay_${t})
    add_test(NAME fuzz_replay.${t}
      COMMAND fuzz_replay_${t} ${VORLU_FUZZ_DIR}/corpus/${t} ${VORLU_FUZZ_DIR}/regression/${t})
    set_tests_properties(fuzz_replay.${t} PROPERTIES TIMEOUT 120 LABELS "fuzz-replay")
  endforeach()
endfunction()
