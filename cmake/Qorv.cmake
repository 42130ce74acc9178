# Contributors: read DEVELOPERS.md in the repository root before changing anything.
# Shared build settings and helpers of the project's components.

# Designated initializers that leave members at their defaults are intended, not a mistake.
set(QORV_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
# libstdc++ 12 offers std::expected only when the compiler announces C++20 concepts in full;
# clang before 19 implements what <expected> needs but announces an older value.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>)
endif()
if(QORV_WERROR)
  list(APPEND QORV_WARNINGS -Werror)
endif()
if(QORV_FUZZ)
  # Coverage feedback from every library, not just the fuzz target's own file.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(QORV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# qorv_library(NAME SOURCES ... DEPS ...): one component's static library, with the folder's
# parent (src/) as its include root so that headers are included as "core/error.h".
function(qorv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${QORV_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# The environment every test runs in: HTTP requests to any host but loopback go to a proxy
# address on loopback where nothing listens, so that a test that would reach the network (the
# public server of the defaults, say) fails at once instead.
set(QORV_TEST_PROXY "http://127.0.0.1:9")
set(QORV_TEST_ENVIRONMENT
  "http_proxy=${QORV_TEST_PROXY}" "https_proxy=${QORV_TEST_PROXY}" "HTTPS_PROXY=${QORV_TEST_PROXY}"
  "all_proxy=${QORV_TEST_PROXY}" "ALL_PROXY=${QORV_TEST_PROXY}"
  "no_proxy=127.0.0.1,localhost,::1" "NO_PROXY=127.0.0.1,localhost,::1")

# qorv_test(NAME [TIMEOUT s] [RESOURCE_LOCK name] SOURCES ... DEPS ...): a GoogleTest executable
# registered with CTest.
# Tests run with the project root as working directory; QORV_TESTDATA_DIR names the shared data.
function(qorv_test name)
  if(NOT QORV_TESTS)
    return()
  endif()
  if(WIN32 AND name IN_LIST QORV_LINUX_ONLY_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QORV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QORV_TESTDATA_DIR="${QORV_SHARED_DIR}/testdata"
    QORV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # A cross-built test lists its cases when CTest runs (under the emulator), not at build time.
  set(discovery "")
  if(CMAKE_CROSSCOMPILING)
    set(discovery DISCOVERY_MODE PRE_TEST)
  endif()
  # Cases that share something of the machine's (a store of the system) name it as their lock,
  # so that CTest never runs two of them at once. It is one of the PROPERTIES: what follows the
  # next keyword of gtest_discover_tests would be dropped.
  set(lock "")
  if(ARG_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${lock} DISCOVERY_TIMEOUT 60 ${discovery})
  # The discovered cases get the test environment once CTest has read their list (the
  # discovery's PROPERTIES cannot carry a list).
  set(env_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
  file(WRITE ${env_file} "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"${QORV_TEST_ENVIRONMENT}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_file})
endfunction()

# qorv_fuzz(NAME SOURCES ... DEPS ...): a libFuzzer target (built only with QORV_FUZZ).
function(qorv_fuzz name)
  if(NOT QORV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QORV_WARNINGS} -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY QORV_FUZZ_TARGETS ${name})
endfunction()

# qorv_bench_program(NAME SOURCES ... DEPS ...): a benchmark that is a plain program of its own
# (built only with QORV_BENCH, for Windows too, where Google Benchmark is not built).
function(qorv_bench_program name)
  if(NOT QORV_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QORV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_compile_definitions(${name} PRIVATE
    QORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QORV_TESTDATA_DIR="${QORV_SHARED_DIR}/testdata")
endfunction()

# qorv_bench(NAME SOURCES ... DEPS ...): a Google Benchmark executable (built only with QORV_BENCH).
function(qorv_bench name)
  if(NOT QORV_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  qorv_bench_program(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS} benchmark::benchmark)
endfunction()
