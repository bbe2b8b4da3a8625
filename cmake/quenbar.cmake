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

file(WRITE ${CMAKE_BINARY_DIR}/threads-targets.txt "")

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
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  endif()
endfunction()
