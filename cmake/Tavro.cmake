# Shared build rules: warnings, sanitizers, test and fuzz helpers.
include_guard(GLOBAL)

find_package(Threads REQUIRED)

add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

if(TAVRO_SANITIZE STREQUAL "address,undefined")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TAVRO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # Under g++ this keeps protobuf's map field in the layout of the system
  # library, which is built without ThreadSanitizer (see the header); clang
  # needs no such help.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options("SHELL:$<$<COMPILE_LANGUAGE:CXX>:-include ${CMAKE_CURRENT_LIST_DIR}/tsan_protobuf.h>")
  endif()
endif()

# The AddressSanitizer build links its programs as fixed-address executables:
# a position-independent test program carries close to a million relative
# relocations (mostly the sanitizers' static data), which the loader applies
# at every start: a third of the start of a short test. ThreadSanitizer
# needs position-independent programs, so its build keeps them.
if(TAVRO_SANITIZE STREQUAL "address,undefined")
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# The test builds link about a hundred programs, most of them carrying gRPC
# and the sanitizer runtimes: lld links them in a fraction of the time and
# memory of the default linker. The release build keeps the default linker.
if(TAVRO_SANITIZE OR TAVRO_FUZZ)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld TAVRO_HAVE_LLD)
  if(TAVRO_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

if(TAVRO_TESTS AND NOT TAVRO_FUZZ)
  find_package(GTest REQUIRED)
  find_package(benchmark QUIET)
  include(GoogleTest)
endif()

# Root of the source tree and of the build outputs, for tests that start the
# real binaries or load libraries by path.
set(TAVRO_TEST_DEFINES
  TAVRO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  TAVRO_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
  TAVRO_LIB_DIR="${CMAKE_BINARY_DIR}/lib")

# Each kind of build compiles only what it runs: these targets collect the
# concurrency tests (the ThreadSanitizer build) and the fuzz targets (the
# fuzz build), and scripts/build asks ninja for them alone.
if(NOT TARGET tavro_concurrency_tests)
  add_custom_target(tavro_concurrency_tests)
  add_custom_target(tavro_fuzz_targets)
endif()

# Each target's sources compile as a few units (unity build): most of a
# file's compile time goes to the headers it shares with its neighbours (the
# standard library, the test framework, the schema and gRPC), and a unit pays
# for them once. A library compiles as one unit: in batches of eight, a
# dozen libraries paid for their headers twice.
option(TAVRO_UNITY "compile each target's sources as a few units" ON)
set(CMAKE_UNITY_BUILD ${TAVRO_UNITY})
set(CMAKE_UNITY_BUILD_BATCH_SIZE 0)

# tavro_test(name SOURCES a_test.cc ... [CONCURRENCY_SOURCES c_test.cc ...]
#            LIBS lib ... [CONCURRENCY_LIBS lib ...] [LABELS concurrency]
#            [UNITY_BATCH n] [SERIAL] [PROCESS_PER_TEST])
# One test program per package: SOURCES run under AddressSanitizer and UBSan;
# CONCURRENCY_SOURCES run there too and are the program's whole content in the
# ThreadSanitizer build, which defines no program without them (linked with
# CONCURRENCY_LIBS where given, so that the build does not compile libraries
# only the other sources use). LABELS concurrency puts every source in both
# builds. A program's files compile as one unit, or in units of UNITY_BATCH
# files for a large program (each unit pays for the shared headers once, a
# large one holds a compiler's memory for minutes).
function(tavro_test name)
  if(NOT TAVRO_TESTS OR TAVRO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(T "SERIAL;PROCESS_PER_TEST" "UNITY_BATCH" "SOURCES;CONCURRENCY_SOURCES;LIBS;CONCURRENCY_LIBS;LABELS" ${ARGN})
  if("concurrency" IN_LIST T_LABELS)
    list(APPEND T_CONCURRENCY_SOURCES ${T_SOURCES})
    set(T_SOURCES "")
  elseif(T_CONCURRENCY_SOURCES)
    list(APPEND T_LABELS concurrency)
  endif()
  if(TAVRO_SANITIZE STREQUAL "thread")
    if(NOT T_CONCURRENCY_SOURCES)
      return()
    endif()
    set(T_SOURCES ${T_CONCURRENCY_SOURCES})
    if(T_CONCURRENCY_LIBS)
      set(T_LIBS ${T_CONCURRENCY_LIBS})
    endif()
  else()
    list(APPEND T_SOURCES ${T_CONCURRENCY_SOURCES})
  endif()
  add_executable(${name} ${T_SOURCES})
  # A test program's files compile as one unit unless it asks for batches.
  if(T_UNITY_BATCH)
    set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE ${T_UNITY_BATCH})
  else()
    set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE 0)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  # Every test may use the toolkit's test helpers (base/testing/).
  if(TARGET base_testing)
    target_link_libraries(${name} PRIVATE base_testing)
  endif()
  target_compile_definitions(${name} PRIVATE ${TAVRO_TEST_DEFINES})
  # Under the sanitizers a test's own code compiles unoptimised: the test
  # macros expand to much code that runs once, and optimising it cost about
  # half of the build; the libraries under test keep the build's level. The
  # sanitizers check -O0 code as fully as optimised code.
  if(TAVRO_SANITIZE)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  # UBSan checks a test's own units with the libraries' checks and reports a
  # fault there by trapping: the sanitizer prints the trap with its stack,
  # file and line (base/testing/sanitizer_options.cc), without UBSan's words
  # for the fault. Dropping the report calls and their static data saves
  # about a sixth of a test unit's compile time. The one check that needs the
  # UBSan runtime, the dynamic type of a downcast or member call, is not made
  # in these units (nor in an inline library function the linker takes from
  # one); the libraries' own units keep it and every full report.
  if(TAVRO_SANITIZE STREQUAL "address,undefined")
    target_compile_options(${name} PRIVATE -fsanitize-undefined-trap-on-error)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(props "")
  # Black-box tests whose agents sleep on real time and take many
  # descriptors run alone: beside a full parallel run they starve.
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  # Under the sanitizers a test process costs a tenth to a fifth of a
  # CPU-second or more to start and stop (loading and relocating, the leak
  # check at exit), more than most unit tests take: such a program runs as
  # one ctest entry, and its output names every test that fails. Programs
  # whose tests start the agent (PROCESS_PER_TEST, or SERIAL) keep one entry
  # per test: the agent outweighs the start, and their tests run side by side.
  if(TAVRO_SANITIZE AND NOT T_PROCESS_PER_TEST AND NOT T_SERIAL)
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES TIMEOUT 900 ${props})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${props})
  endif()
  if("concurrency" IN_LIST T_LABELS)
    add_dependencies(tavro_concurrency_tests ${name})
  endif()
endfunction()

# tavro_benchmark(name SOURCES ... LIBS ...): Google Benchmark programs, run by scripts/bench.
# The ThreadSanitizer build runs no benchmark, so it compiles none; the
# AddressSanitizer build defines them (a benchmark can be built there by name,
# to look for memory faults under load) but leaves them out of its default
# target, since scripts/test runs none.
function(tavro_benchmark name)
  if(NOT TAVRO_TESTS OR TAVRO_FUZZ OR NOT benchmark_FOUND OR TAVRO_SANITIZE STREQUAL "thread")
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(TAVRO_SANITIZE)
    add_executable(${name} EXCLUDE_FROM_ALL ${B_SOURCES})
  else()
    add_executable(${name} ${B_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  if(TARGET base_testing)
    target_link_libraries(${name} PRIVATE base_testing)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# tavro_fuzzer(name SOURCES ... LIBS ...): libFuzzer targets, built only with
# -DTAVRO_FUZZ=ON under clang; scripts/test runs each briefly.
# The fuzz build compiles, with the fuzzer's instrumentation, every library
# its targets link: a target whose parser sits in a large package library
# names the parser's sources beside its own and links only what they use,
# not the package library with the services and gRPC behind it.
function(tavro_fuzzer name)
  if(NOT TAVRO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(tavro_fuzz_targets ${name})
endfunction()

# Libraries built for fuzzing need coverage instrumentation too.
if(TAVRO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
  # Programs built alongside (tavro) link the sanitizer runtimes too.
  add_link_options(-fsanitize=address,undefined)
endif()

# Shared libraries that stand for macOS dylibs keep their .dylib names: the
# agent opens them by path and the loader does not care about the suffix.
function(tavro_dylib target)
  set_target_properties(${target} PROPERTIES PREFIX "lib" SUFFIX ".dylib"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
endfunction()
