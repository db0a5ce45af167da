# Shared build rules for every library, test executable and benchmark of the project.

set(KARBIS_WARNINGS -Wall -Wextra)

if(KARBIS_SANITIZE AND KARBIS_TSAN)
  message(FATAL_ERROR "KARBIS_SANITIZE and KARBIS_TSAN cannot be combined")
endif()
if(KARBIS_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KARBIS_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

find_package(Threads REQUIRED)

# karbis_add_library(<name> [DEPS <targets>...] [PRIVATE_DEPS <targets>...])
# Builds <name> from every .cpp under <name>/src; <name>/src is the public include root,
# so headers are included with their sub-folder ("text/text_conv.h").
function(karbis_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/src/*.c")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_compile_options(${name} PRIVATE ${KARBIS_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# karbis_add_tests(<library> [DEPS <targets>...] [ENVIRONMENT <VAR=value>...])
# One GoogleTest executable per library from every .cpp under <library>/tests,
# registered with CTest as a single test. Tests find their data under
# KARBIS_TEST_DATA_DIR and the project root under KARBIS_SOURCE_DIR. ENVIRONMENT is set for
# every CTest entry of the executable.
function(karbis_add_tests lib)
  if(NOT KARBIS_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS;ENVIRONMENT" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  if(NOT sources)
    return()
  endif()
  set(exe ${lib}_tests)
  add_executable(${exe} ${sources})
  target_compile_options(${exe} PRIVATE ${KARBIS_WARNINGS})
  target_include_directories(${exe} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests")
  target_compile_definitions(${exe} PRIVATE
    KARBIS_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
    KARBIS_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(${exe} PRIVATE ${lib} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${exe} COMMAND ${exe} --gtest_color=no)
  set_tests_properties(${exe} PROPERTIES TIMEOUT 900)
  if(ARG_ENVIRONMENT)
    set_tests_properties(${exe} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
endfunction()
