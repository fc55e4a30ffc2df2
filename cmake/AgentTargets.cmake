# Target wrappers shared by every component: one settings target, and helpers for libraries,
# tests, fuzz targets and benchmarks.

add_library(agent_settings INTERFACE)
target_compile_features(agent_settings INTERFACE cxx_std_20)
target_include_directories(agent_settings INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(agent_settings INTERFACE
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wpointer-arith -Wcast-align -Wformat=2
  -Wimplicit-fallthrough -fno-omit-frame-pointer -fstack-protector-strong)
if(DEFINED ENV{CI} AND NOT "$ENV{CI}" STREQUAL "")
  target_compile_options(agent_settings INTERFACE -Werror)
  # CI's builds carry line tables only: debug information never changes the code, and the full
  # kind costs the normal build about a fifth of its compile time and a quarter of its link time.
  target_compile_options(agent_settings INTERFACE -g1)
endif()
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug" AND NOT SANITIZE AND NOT FUZZ)
  target_compile_definitions(agent_settings INTERFACE _FORTIFY_SOURCE=2)
endif()
target_compile_definitions(agent_settings INTERFACE _GLIBCXX_ASSERTIONS)
# -rdynamic keeps function names in the dynamic symbol table, so backtraces name frames.
target_link_options(agent_settings INTERFACE -rdynamic -Wl,-z,relro -Wl,-z,now)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
target_link_libraries(agent_settings INTERFACE Threads::Threads)

if(SANITIZE)
  # -O0 after the build type's -O2: sanitizer builds compile in half the time of -O1 (measured on
  # the configuration test under ASan and UBSan), which CI's sanitizer pass needs. The few tests
  # that compute for long are compiled with agent_sanitizer_speed (below).
  target_compile_options(agent_settings INTERFACE -O0)
  # Line tables only (-g1): the sanitizers' reports still name file and line, and the objects
  # compile about a quarter faster than with full debug information.
  target_compile_options(agent_settings INTERFACE -g1)
  target_compile_options(agent_settings INTERFACE -fsanitize=${SANITIZE} -fno-sanitize-recover=all)
  target_link_options(agent_settings INTERFACE -fsanitize=${SANITIZE})
endif()
if(FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "FUZZ=ON needs clang (configure with CXX=clang++ CC=clang)")
  endif()
  target_compile_options(agent_settings INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
  target_link_options(agent_settings INTERFACE -fsanitize=address,undefined)
endif()

# agent_library(NAME <target> SRCS <files...> [DEPS <targets...>])
# A static library for one component folder. Headers are included from src/ ("core/base/chan.h").
function(agent_library)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  if(A_SRCS)
    add_library(${A_NAME} STATIC ${A_SRCS})
    target_link_libraries(${A_NAME} PUBLIC agent_settings ${A_DEPS})
  else()
    add_library(${A_NAME} INTERFACE)
    target_link_libraries(${A_NAME} INTERFACE agent_settings ${A_DEPS})
  endif()
endfunction()

# agent_test(NAME <target> SRCS <files...> [DEPS <targets...>] [LABELS <labels...>])
# A GoogleTest binary; every TEST in it becomes a ctest test.
function(agent_test)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${A_NAME} ${A_SRCS})
  target_link_libraries(${A_NAME} PRIVATE agent_settings ${A_DEPS} GTest::gmock GTest::gtest_main)
  # Test sources are compiled with -O1 and line tables only, in about half the time of -O2 with
  # full debug information: the code under test keeps the build's level, a failure still names
  # file and line, and tests are never shipped. (Sanitizer builds' own levels come later and win.)
  target_compile_options(${A_NAME} PRIVATE -O1 -g1)
  set(props)
  if(A_LABELS)
    set(props PROPERTIES LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${A_NAME} DISCOVERY_TIMEOUT 60 ${props})
endfunction()

# agent_fuzz_test(NAME <target> SRCS <files...> [DEPS <targets...>] [CORPUS <dir>])
# The source defines LLVMFuzzerTestOneInput. Under FUZZ=ON (clang) it links libFuzzer and ctest
# runs it for FUZZ_SECONDS over a copy of its corpus; otherwise it links a replay main and ctest
# feeds it every file of the corpus once.
function(agent_fuzz_test)
  cmake_parse_arguments(A "" "NAME;CORPUS" "SRCS;DEPS" ${ARGN})
  if(NOT A_CORPUS)
    set(A_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/${A_NAME}_corpus)
  elseif(NOT IS_ABSOLUTE ${A_CORPUS})
    set(A_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/${A_CORPUS})
  endif()
  add_executable(${A_NAME} ${A_SRCS})
  target_link_libraries(${A_NAME} PRIVATE agent_settings ${A_DEPS})
  if(FUZZ)
    target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}_work)
    add_test(NAME ${A_NAME}
             COMMAND ${CMAKE_COMMAND} -E env
                     ${PROJECT_SOURCE_DIR}/scripts/run-fuzzer $<TARGET_FILE:${A_NAME}>
                     ${A_CORPUS} ${work} ${FUZZ_SECONDS})
  else()
    target_link_libraries(${A_NAME} PRIVATE agent_fuzz_replay)
    add_test(NAME ${A_NAME} COMMAND ${A_NAME} ${A_CORPUS})
  endif()
  set_tests_properties(${A_NAME} PROPERTIES LABELS fuzz)
endfunction()

# agent_benchmark(NAME <target> SRCS <files...> [DEPS <targets...>])
# A Google Benchmark binary. Benchmarks are built with everything else but never run by ctest:
# scripts/bench runs them and prints their figures. Sanitizer builds leave them out: their figures
# mean nothing there, and the sanitizer pass of CI only needs the tests.
function(agent_benchmark)
  if(SANITIZE)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SRCS})
  target_link_libraries(${A_NAME} PRIVATE agent_settings ${A_DEPS} benchmark::benchmark_main)
endfunction()

# agent_sanitizer_speed(<target>)
# Sanitizer builds compile the target's sources with -O1: tests that compute for long (golden
# tables of hundreds of thousands of values) would run for minutes at -O0. All of its sources,
# since the linker keeps one copy of each inline function and may take any object's.
function(agent_sanitizer_speed target)
  if(SANITIZE)
    get_target_property(srcs ${target} SOURCES)
    set_source_files_properties(${srcs} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS -O1)
  endif()
endfunction()
