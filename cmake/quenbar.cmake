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
#   quenbar_test(NAME x_test SOURCES ... SLOW "*Random*")
#     the tests matching the filter SLOW also run a second time, labelled
#     "slow", with QUENBAR_SLOW=1 in the environment (testutil::SlowRun()):
#     one program serves the normal and the long runs.
#   Programs with tests labelled "threads" are listed in
#   <build>/threads-targets.txt, so that the ThreadSanitizer run builds only
#   them (scripts/test tsan).
#   quenbar_benchmark(NAME rlp_bench SOURCES x_bench.cc DEPS quenbar::rlp)
#     a Google Benchmark program (not run by the tests).
#   quenbar_install_libraries()
#     after every package is defined: installs the libraries of src/ (not the
#     command's, not the tests'), their headers and the package config
#     (component "development").
#   quenbar_fuzz(NAME rlp_fuzz SOURCES x_fuzz.cc DEPS quenbar::rlp)
#     a libFuzzer program, defined only when QUENBAR_FUZZ is set (clang;
#     scripts/fuzz configures such a build and runs the targets briefly).

file(WRITE ${CMAKE_BINARY_DIR}/threads-targets.txt "")

# A test's own code is checked, not timed: in an optimised build most of the
# time went to compiling GoogleTest's expansions, and -Og compiles them about
# a seventh faster than -O1. The libraries under test keep the build's
# optimisation.
set(QUENBAR_TEST_OPTIMISATION $<$<CONFIG:Release>:-Og>)

# A release build spends -O3 only where the time goes: hashing and the field
# arithmetic, the trie and its encodings, JSON and the genesis file's reader
# and writer, the integers, and the caches and filters the node databases
# consult per node. The other packages (configuration, the world state's
# bookkeeping, the stores, the command) compile at -O2: a tenth less compile
# time, and the command's own benchmarks (a genesis file to its block, the
# state root of an allocation) are no slower.
set(QUENBAR_SPEED_PACKAGES
    big common/bloomfilter common/bytecache common/hexutil common/lru consensus/tamber crypto
    ethdb/memorydb json params/types/genesisT rlp trie uint256)

set(QUENBAR_INSTALLED_SOURCES ${CMAKE_SOURCE_DIR}/src)
set(QUENBAR_COMMAND_SOURCES ${CMAKE_SOURCE_DIR}/src/cmd)

# -O2 for a library outside QUENBAR_SPEED_PACKAGES (the test helpers too).
function(quenbar_optimisation target)
  file(RELATIVE_PATH package ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(fast IN LISTS QUENBAR_SPEED_PACKAGES)
    if(package STREQUAL fast OR package MATCHES "^${fast}/")
      return()
    endif()
  endforeach()
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O2>)
endfunction()

function(quenbar_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  # Installed, the headers keep their path under src/ below include/quenbar.
  set(includes $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/src> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/quenbar>)
  if(ARG_SOURCES)
    add_library(quenbar_${ARG_NAME} STATIC ${ARG_SOURCES})
    target_include_directories(quenbar_${ARG_NAME} PUBLIC ${includes})
    target_link_libraries(quenbar_${ARG_NAME} PUBLIC ${ARG_DEPS})
    target_compile_features(quenbar_${ARG_NAME} PUBLIC cxx_std_23)
    quenbar_optimisation(quenbar_${ARG_NAME})
  else()
    add_library(quenbar_${ARG_NAME} INTERFACE)
    target_include_directories(quenbar_${ARG_NAME} INTERFACE ${includes})
    target_link_libraries(quenbar_${ARG_NAME} INTERFACE ${ARG_DEPS})
    target_compile_features(quenbar_${ARG_NAME} INTERFACE cxx_std_23)
  endif()
  add_library(quenbar::${ARG_NAME} ALIAS quenbar_${ARG_NAME})
  set_target_properties(quenbar_${ARG_NAME} PROPERTIES EXPORT_NAME ${ARG_NAME})
  # The libraries of src/ are installed, but not the command's own code nor
  # the libraries that tests define (a params package with a test registry).
  cmake_path(IS_PREFIX QUENBAR_INSTALLED_SOURCES "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE installed)
  cmake_path(IS_PREFIX QUENBAR_COMMAND_SOURCES "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE command)
  if(installed AND NOT command)
    set_property(GLOBAL APPEND PROPERTY QUENBAR_INSTALLED_LIBRARIES quenbar_${ARG_NAME})
  endif()
endfunction()

function(quenbar_test)
  cmake_parse_arguments(ARG "" "NAME;THREADS;SLOW" "SOURCES;DEPS;LABELS;ARGS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  set(extra)
  if(ARG_ARGS)
    set(extra EXTRA_ARGS ${ARG_ARGS})
  endif()
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} quenbar::testutil GTest::gtest GTest::gtest_main)
  target_compile_definitions(${ARG_NAME} PRIVATE QUENBAR_TESTDATA="${CMAKE_SOURCE_DIR}/tests/testdata")
  target_compile_options(${ARG_NAME} PRIVATE ${QUENBAR_TEST_OPTIMISATION})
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
  if(ARG_SLOW)
    gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60 ${extra} TEST_FILTER "${ARG_SLOW}" TEST_PREFIX "slow."
                         PROPERTIES LABELS slow ENVIRONMENT QUENBAR_SLOW=1)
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
    # For the header-only helpers of tests/testutil (MemoryFile).
    target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  endif()
endfunction()

function(quenbar_install_libraries)
  get_property(libraries GLOBAL PROPERTY QUENBAR_INSTALLED_LIBRARIES)
  # Extra targets a package adds next to its library (its object library of
  # start-up code) join the export set too.
  get_property(extra GLOBAL PROPERTY QUENBAR_INSTALLED_EXTRA_TARGETS)
  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Quenbar)
  install(TARGETS ${libraries} ${extra} EXPORT QuenbarTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
          OBJECTS DESTINATION ${CMAKE_INSTALL_LIBDIR}/quenbar COMPONENT development)
  # Every header of src/ but the command's: a public header may include any
  # other header of its package or of a package below it.
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/src/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quenbar
          COMPONENT development FILES_MATCHING PATTERN "*.h"
          REGEX "/src/cmd$" EXCLUDE)
  install(EXPORT QuenbarTargets NAMESPACE quenbar:: DESTINATION ${cmake_dir} COMPONENT development)
  include(CMakePackageConfigHelpers)
  configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/QuenbarConfig.cmake.in
                                ${CMAKE_BINARY_DIR}/QuenbarConfig.cmake INSTALL_DESTINATION ${cmake_dir})
  # No compatibility is promised between 0.x releases.
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/QuenbarConfigVersion.cmake
                                   COMPATIBILITY SameMinorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/QuenbarConfig.cmake ${CMAKE_BINARY_DIR}/QuenbarConfigVersion.cmake
          DESTINATION ${cmake_dir} COMPONENT development)
endfunction()
