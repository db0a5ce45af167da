# Shared build rules for every library, test executable and benchmark of the project.

set(KARBIS_WARNINGS -Wall -Wextra)

if(KARBIS_SANITIZE AND KARBIS_TSAN)
  message(FATAL_ERROR "KARBIS_SANITIZE and KARBIS_TSAN cannot be combined")
endif()
if(KARBIS_SANITIZE)
  # Every report is fatal, except the dynamic-type (vptr) check: it reads memory through a pipe,
  # so a process out of descriptors gets a false report from it, which the tests that run out
  # on purpose tolerate in a child of their own (subm_common/tests/child_program.h). Elsewhere
  # halt_on_error=1 (scripts/test.sh, and the test programs' default) ends the process on it.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fsanitize-recover=vptr -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KARBIS_TSAN)
  # ThreadSanitizer does not model fences, and GCC says so at each one. Ours order relaxed
  # atomics in sequence locks, which it checks as atomics all the same, or the plain copy of the
  # one intended race, which is suppressed (SpinLock.cpp); a clean run is still a clean run.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()
set(KARBIS_TSAN_SUPPRESSIONS "${CMAKE_CURRENT_LIST_DIR}/tsan-ffmpeg.supp")

find_package(Threads REQUIRED)

# Unity builds: CI compiles each library and test program in batches of 16 sources, so that the
# headers and templates they share are parsed and generated once per batch. Every file-local
# name (anonymous namespaces, static functions, test helpers, TEST_F fixtures) must therefore be
# unique across its library and its test program; a batch size of 0 puts each target in one
# batch and shows every clash at once. A source that must never share a batch sets
# SKIP_UNITY_BUILD_INCLUSION.
option(KARBIS_UNITY "Compile libraries and test programs as unity batches" OFF)
set(KARBIS_UNITY_BATCH 16 CACHE STRING "Sources per unity batch (0: one batch per target)")

# Each test program is registered as this many CTest entries, gtest shards of its tests, so that
# one large program spreads over the cores and the slowest program leaves no long tail: twice
# the cores, 4 to 8. Tests that start this program again as a child must clear
# GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX in the child's environment.
cmake_host_system_information(RESULT karbis_cores QUERY NUMBER_OF_LOGICAL_CORES)
math(EXPR karbis_shards "${karbis_cores} * 2")
if(karbis_shards LESS 4)
  set(karbis_shards 4)
elseif(karbis_shards GREATER 8)
  set(karbis_shards 8)
endif()
set(KARBIS_TEST_SHARDS ${karbis_shards} CACHE STRING "CTest entries (gtest shards) per test program")
set(KARBIS_SHARD_SECONDS 40 CACHE STRING "Longest shard, in seconds of its COST, of a test program that states one")

# Optimisation for the test programs' own sources, after the build type's flags (empty: none
# added). A test's own code is set-up and assertions: under the sanitizers most of its compile
# time goes into generating the instrumented inline code of every EXPECT_*, and scripts/test.sh
# compiles it with -Og, about a third less than -O1 for the test batches. The libraries that the
# tests exercise keep the build's optimisation either way.
set(KARBIS_TEST_OPT_FLAGS "" CACHE STRING "Optimisation flags for the test programs' own sources")

function(karbis_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${KARBIS_UNITY}
                        UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${KARBIS_UNITY_BATCH})
endfunction()

# karbis_add_library(<name> [SOURCE_DIRS <folders>...] [DEPS <targets>...] [PRIVATE_DEPS <targets>...])
# Builds <name> from every .cpp under <name>/src (or under each of SOURCE_DIRS, relative to
# <name>/); each such folder is a public include root, so headers are included with their
# sub-folder ("text/text_conv.h").
function(karbis_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCE_DIRS;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCE_DIRS)
    set(ARG_SOURCE_DIRS src)
  endif()
  set(sources "")
  set(roots "")
  foreach(dir IN LISTS ARG_SOURCE_DIRS)
    file(GLOB_RECURSE dir_sources CONFIGURE_DEPENDS
         "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.c")
    list(APPEND sources ${dir_sources})
    list(APPEND roots "${CMAKE_CURRENT_SOURCE_DIR}/${dir}")
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${roots})
  target_compile_options(${name} PRIVATE ${KARBIS_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads PRIVATE ${ARG_PRIVATE_DEPS})
  karbis_unity(${name})
endfunction()

# karbis_add_tests(<library> [DEPS <targets>...] [ENVIRONMENT <VAR=value>...]
#                  [OWN_PROCESS <gtest pattern>] [APART <gtest pattern>] [COST <seconds>])
# One GoogleTest executable per library from every .cpp under <library>/tests, registered
# with CTest as entries <library>_tests/<shard>, each running one gtest shard: KARBIS_TEST_SHARDS
# of them, or more for a program whose COST (the seconds its tests take one after another in the
# CI build) would make shards longer than KARBIS_SHARD_SECONDS. Each shard then carries its part
# of the cost, so that CTest starts the long programs' shards first even without timings of its
# own (a cold run), and the short ones fill the cores at the end instead of leaving a tail. Tests find their data under KARBIS_TEST_DATA_DIR and the project root under
# KARBIS_SOURCE_DIR. ENVIRONMENT is set for every CTest entry of the executable.
# OWN_PROCESS names tests that run apart from the shards in one entry <library>_tests/own:
# the OpenGL tests load the Mesa drivers, whose thread-local storage made the leak checker's
# exit scan crash now and then ("Tracer caught signal 11") in shards that ran them with others.
# APART names tests that the shards leave out because the library registers them as entries of
# their own (karbis_add_test_entry), e.g. the parts of a long loop.
function(karbis_add_tests lib)
  if(NOT KARBIS_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "OWN_PROCESS;APART;COST" "DEPS;ENVIRONMENT" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  if(NOT sources)
    return()
  endif()
  set(exe ${lib}_tests)
  add_executable(${exe} ${sources})
  separate_arguments(test_opt UNIX_COMMAND "${KARBIS_TEST_OPT_FLAGS}")
  target_compile_options(${exe} PRIVATE ${KARBIS_WARNINGS} ${test_opt})
  target_include_directories(${exe} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests")
  target_compile_definitions(${exe} PRIVATE
    KARBIS_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
    KARBIS_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(${exe} PRIVATE ${lib} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(KARBIS_SANITIZE)
    target_sources(${exe} PRIVATE "${PROJECT_SOURCE_DIR}/cmake/ubsan_default_options.cpp")
  endif()
  karbis_unity(${exe})
  set(elsewhere "")
  foreach(pattern IN ITEMS ${ARG_OWN_PROCESS} ${ARG_APART})
    string(APPEND elsewhere ":${pattern}")
  endforeach()
  set(shards ${KARBIS_TEST_SHARDS})
  if(ARG_COST)
    math(EXPR by_cost "(${ARG_COST} + ${KARBIS_SHARD_SECONDS} - 1) / ${KARBIS_SHARD_SECONDS}")
    if(by_cost GREATER shards)
      set(shards ${by_cost})
    endif()
    math(EXPR shard_cost "(${ARG_COST} + ${shards} - 1) / ${shards}")
  endif()
  math(EXPR last "${shards} - 1")
  foreach(shard RANGE ${last})
    add_test(NAME ${exe}/${shard} COMMAND ${exe} --gtest_color=no)
    set(env ${ARG_ENVIRONMENT} GTEST_TOTAL_SHARDS=${shards} GTEST_SHARD_INDEX=${shard})
    if(elsewhere)
      string(SUBSTRING "${elsewhere}" 1 -1 elsewhere_list)
      list(APPEND env "GTEST_FILTER=-${elsewhere_list}")
    endif()
    set_tests_properties(${exe}/${shard} PROPERTIES TIMEOUT 900 LABELS ${exe} ENVIRONMENT "${env}")
    if(ARG_COST)
      set_tests_properties(${exe}/${shard} PROPERTIES COST ${shard_cost})
    endif()
    karbis_tsan_test_env(${exe}/${shard})
  endforeach()
  if(ARG_OWN_PROCESS)
    add_test(NAME ${exe}/own COMMAND ${exe} --gtest_color=no)
    set_tests_properties(${exe}/own PROPERTIES TIMEOUT 900 LABELS ${exe}
                         ENVIRONMENT "${ARG_ENVIRONMENT};GTEST_FILTER=${ARG_OWN_PROCESS}")
    # Started among the program's shards: without a cost of its own CTest would start it after
    # every entry that states one, where a long one is the run's tail.
    if(ARG_COST)
      set_tests_properties(${exe}/own PROPERTIES COST ${shard_cost})
    endif()
    karbis_tsan_test_env(${exe}/own)
  endif()
endfunction()

# karbis_add_test_entry(<library> <name> <gtest filter> [COST <n>])
# Registers the tests of <library>_tests that match the filter as one CTest entry
# <library>_tests/<name>, for tests the shards leave out (APART above). COST makes CTest start
# the entry early, before shorter ones, when it has no timings of its own yet.
function(karbis_add_test_entry lib name filter)
  if(NOT KARBIS_BUILD_TESTS OR NOT TARGET ${lib}_tests)
    return()
  endif()
  cmake_parse_arguments(ARG "" "COST" "" ${ARGN})
  set(exe ${lib}_tests)
  add_test(NAME ${exe}/${name} COMMAND ${exe} --gtest_color=no)
  set_tests_properties(${exe}/${name} PROPERTIES TIMEOUT 900 LABELS ${exe} ENVIRONMENT "GTEST_FILTER=${filter}")
  if(ARG_COST)
    set_tests_properties(${exe}/${name} PROPERTIES COST ${ARG_COST})
  endif()
  karbis_tsan_test_env(${exe}/${name})
endfunction()

# In a TSan build every test runs with KARBIS_TSAN_SUPPRESSIONS (why: see that file) ahead of
# the caller's own TSAN_OPTIONS, where a later suppressions= still wins.
function(karbis_tsan_test_env test)
  if(KARBIS_TSAN)
    set_property(TEST ${test} PROPERTY ENVIRONMENT_MODIFICATION
                 "TSAN_OPTIONS=string_prepend:suppressions=${KARBIS_TSAN_SUPPRESSIONS}:")
  endif()
endfunction()

# karbis_add_fuzz_target(<name> <source> LIBS <library> [INCLUDES <dirs>...])
# A fuzz target <name> built from <source> (which defines LLVMFuzzerTestOneInput). With clang as
# the compiler it is a libFuzzer program and <library> is instrumented for it. With another
# compiler it is a replay program (subm_common/fuzz/json_fuzz_driver.cpp: files and folders of
# inputs on the command line), and when clang is installed the libFuzzer program is also built
# by a nested clang build: <build>/<folder>/clang/<folder>/<name>, <folder> being the caller's.
function(karbis_add_fuzz_target name source)
  cmake_parse_arguments(ARG "" "LIBS" "INCLUDES" ${ARGN})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${ARG_LIBS} PRIVATE -fsanitize=fuzzer-no-link)
    add_executable(${name} ${source})
    target_compile_options(${name} PRIVATE ${KARBIS_WARNINGS} -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${source} "${PROJECT_SOURCE_DIR}/subm_common/fuzz/json_fuzz_driver.cpp")
    target_compile_options(${name} PRIVATE ${KARBIS_WARNINGS})
    find_program(KARBIS_CLANGXX NAMES clang++)
    find_program(KARBIS_CLANG NAMES clang)
    if(KARBIS_CLANGXX AND KARBIS_CLANG)
      include(ExternalProject)
      ExternalProject_Add(${name}_clang
        SOURCE_DIR ${PROJECT_SOURCE_DIR}
        BINARY_DIR ${CMAKE_CURRENT_BINARY_DIR}/clang
        CMAKE_ARGS -G Ninja
                   -DCMAKE_C_COMPILER=${KARBIS_CLANG}
                   -DCMAKE_CXX_COMPILER=${KARBIS_CLANGXX}
                   -DCMAKE_BUILD_TYPE=RelWithDebInfo
                   -DKARBIS_SANITIZE=ON
                   -DKARBIS_FUZZ=ON
                   -DKARBIS_BUILD_TESTS=OFF
                   -DKARBIS_BUILD_BENCH=OFF
        BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target ${name}
        INSTALL_COMMAND ""
        BUILD_ALWAYS ON)
    endif()
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
endfunction()
