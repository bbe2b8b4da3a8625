# Helpers shared by every package's CMakeLists.txt.
#
#   quenbar_library(NAME common SOURCES a.cc b.cc DEPS fmt::fmt)
#     defines the static library quenbar_<NAME> with the alias quenbar::<NAME>;
#     headers are included as "common/hash.h" relative to src/.
#   quenbar_test(NAME common_test SOURCES x_test.cc DEPS quenbar::common)
#     a GoogleTest program registered with CTest; LABELS threads marks tests
#     that the ThreadSanitizer build runs.
#   quenbar_test(NAME metrics_test SOURCES x_test.cc DEPS ... THREADS "*Threads*")
#     only the tests matching the GoogleTest filter THREADS carry the label
#     "threads" (the rest of the program stays out of the TSan run).
#   quenbar_test(NAME x_test SOURCES ... ARGS --metrics)
#     ARGS are passed to every run of the program's tests.
#   Programs with tests labelled "threads" are listed in
#   <build>/threads-targets.txt, so that the ThreadSanitizer run builds only
#   them (scripts/test tsan).
#   quenbar_benchmark(NAME rlp_bench SOURCES x_bench.cc DEPS quenbar::rlp)
#     a Google Benchmark program (not run by the tests).
#   quenbar_fuzz(NAME rlp_fuzz SOURCES x_fuzz.cc DEPS quenbar::rlp)
#     a libFuzzer program, defined only when QUENBAR_FUZZ is set (clang;
#     scripts/fuzz configures such a build and runs the targets briefly).
#   quenbar_precompile_rest()
#     called once after every package is added: each target that has no
#     precompiled header of its own reuses the libraries' one (see below).

file(WRITE ${CMAKE_BINARY_DIR}/threads-targets.txt "")

# Precompiled headers. Boost.Multiprecision (behind big.h and uint256.h), fmt
# (behind error.h) and the standard headers they bring were most of the
# compile time of nearly every unit, and GoogleTest a large part of every
# test unit's. They are compiled once per build: quenbar_pch holds them for
# the libraries, programs and benchmarks, quenbar_test_pch adds GoogleTest at
# the test programs' optimisation, and every other target reuses one of the
# two. Only third-party and standard headers go in, so a change to our own
# headers rebuilds what includes them and no more. A reused header is valid
# only where the definitions it saw are the same: the usage definitions of
# Boost and fmt are given to every unit (they change nothing on this
# platform), and the rest of a target's definitions are ones these headers
# never look at.
set(QUENBAR_PCH_HEADERS
    <boost/multiprecision/cpp_int.hpp> <fmt/format.h>
    <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <expected> <functional> <map> <memory>
    <mutex> <optional> <span> <string> <string_view> <unordered_map> <utility> <vector>)
add_compile_definitions($<TARGET_PROPERTY:Boost::headers,INTERFACE_COMPILE_DEFINITIONS>
                        $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch/pch.cc
     CONTENT "// No code: the target compiles the precompiled header.\n")
add_library(quenbar_pch OBJECT ${CMAKE_BINARY_DIR}/pch/pch.cc)
target_link_libraries(quenbar_pch PRIVATE Boost::headers fmt::fmt)
target_precompile_headers(quenbar_pch PRIVATE ${QUENBAR_PCH_HEADERS})
if(QUENBAR_TESTS)
  add_library(quenbar_test_pch OBJECT ${CMAKE_BINARY_DIR}/pch/pch.cc)
  target_link_libraries(quenbar_test_pch PRIVATE Boost::headers fmt::fmt GTest::gtest)
  target_compile_options(quenbar_test_pch PRIVATE $<$<CONFIG:Release>:-O1>)
  target_precompile_headers(quenbar_test_pch PRIVATE ${QUENBAR_PCH_HEADERS} <random> <thread> <gtest/gtest.h>)
endif()

function(quenbar_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(quenbar_${ARG_NAME} STATIC ${ARG_SOURCES})
    target_include_directories(quenbar_${ARG_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(quenbar_${ARG_NAME} PUBLIC ${ARG_DEPS})
  else()
    add_library(quenbar_${ARG_NAME} INTERFACE)
    target_include_directories(quenbar_${ARG_NAME} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(quenbar_${ARG_NAME} INTERFACE ${ARG_DEPS})
  endif()
  add_library(quenbar::${ARG_NAME} ALIAS quenbar_${ARG_NAME})
endfunction()

function(quenbar_test)
  cmake_parse_arguments(ARG "" "NAME;THREADS" "SOURCES;DEPS;LABELS;ARGS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  set(extra)
  if(ARG_ARGS)
    set(extra EXTRA_ARGS ${ARG_ARGS})
  endif()
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} quenbar::testutil GTest::gtest GTest::gtest_main)
  target_compile_definitions(${ARG_NAME} PRIVATE QUENBAR_TESTDATA="${CMAKE_SOURCE_DIR}/tests/testdata")
  # A test's own code is checked, not timed: most of an optimised build's time
  # went to compiling GoogleTest's expansions at -O3. The libraries under test
  # keep the build's optimisation.
  target_compile_options(${ARG_NAME} PRIVATE $<$<CONFIG:Release>:-O1>)
  target_precompile_headers(${ARG_NAME} REUSE_FROM quenbar_test_pch)
  if(ARG_THREADS OR "threads" IN_LIST ARG_LABELS)
    file(APPEND ${CMAKE_BINARY_DIR}/threads-targets.txt "${ARG_NAME}\n")
  endif()
  if(ARG_THREADS)
    gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60 ${extra} TEST_FILTER "-${ARG_THREADS}")
    gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60 ${extra} TEST_FILTER "${ARG_THREADS}"
                         PROPERTIES LABELS threads)
  elseif(ARG_LABELS)
    gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60 ${extra} PROPERTIES LABELS "${ARG_LABELS}")
  else()
    gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60 ${extra})
  endif()
endfunction()

function(quenbar_benchmark)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(QUENBAR_BENCHMARKS)
    add_executable(${ARG_NAME} ${ARG_SOURCES})
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  endif()
endfunction()

function(quenbar_fuzz)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(QUENBAR_FUZZ)
    add_executable(${ARG_NAME} ${ARG_SOURCES})
    target_compile_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
    # clang refuses a precompiled header made without the fuzzer's
    # instrumentation.
    set_target_properties(${ARG_NAME} PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  endif()
endfunction()

# Every buildable target below `dir`.
function(quenbar_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    quenbar_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(quenbar_precompile_rest)
  quenbar_targets_below(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(off ${target} DISABLE_PRECOMPILE_HEADERS)
    if(type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" AND NOT own AND NOT reused AND NOT off)
      target_precompile_headers(${target} REUSE_FROM quenbar_pch)
    endif()
  endforeach()
endfunction()
