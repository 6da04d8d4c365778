# Module helper. A folder's CMakeLists.txt says only what it depends on:
#
#   vyn_module(DEPS eth_common OpenSSL::Crypto [TEST_DEPS ...] [TEST_ENV NAME=value ...])
#
# The module's name comes from its path: eth/rlp -> eth_rlp, src/format/id -> vyn_format_id (the target).
# Sources are the folder's own *.cpp (not its subfolders), less *_test.cpp and *_bench.cpp. A folder with
# no sources becomes an INTERFACE library. The folder's *_test.cpp files build into one GoogleTest program
# <target>_test in build/test-bin, registered with ctest under the folder's label (ctest -L eth/rlp).
# Include paths are rooted at the repository: #include "eth/rlp/rlp.hpp", #include "src/errors/errors.hpp".
# DEPS names exactly the modules whose headers the folder's files include (TEST_DEPS: those only its tests
# include); the test tools/depcheck holds every module to that, to eth/ never including src/, and to no cycle
# (build/bin/depcheck prints what to fix).
#
# Fuzz targets: a folder's *_fuzz.cpp files each define LLVMFuzzerTestOneInput (and nothing else named
# LLVMFuzzer*) for one reader of outside data; they link the module, its DEPS and its TEST_DEPS (a fuzz
# target counts as a test for tools/depcheck). Each target's inputs sit in the folder's fuzz/<stem>/ (stem: the file's name less
# _fuzz.cpp): seed inputs and every crash, time-out or out-of-memory input ever found, kept as regression
# files. With VYN_FUZZ (the fuzz preset) every target builds as a libFuzzer program fuzz-<target>-<stem> in
# build-fuzz/fuzz (scripts/fuzz runs campaigns); otherwise the folder's targets build into one replay program
# <target>_fuzz in build/test-bin that feeds every kept input to its target, registered with ctest as
# <folder>/fuzz under the folder's label and the label "fuzz". Both kinds link cmake/fuzz_escape_sink.cpp:
# an exception that reaches a boundary of outside input (eth::reportEscape) aborts on the input.

function(vyn_target_name out dir)
  string(REPLACE "/" "_" n "${dir}")
  if(n MATCHES "^src_(.*)$")
    set(n "vyn_${CMAKE_MATCH_1}")
  endif()
  set(${out} ${n} PARENT_SCOPE)
endfunction()

function(vyn_module)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;TEST_ENV;EXCLUDE" ${ARGN})
  file(RELATIVE_PATH dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  vyn_target_name(name "${dir}")
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  list(SORT fuzzers)
  list(FILTER srcs EXCLUDE REGEX "_(test|bench|fuzz)\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  foreach(x ${M_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "/${x}$")
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${M_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY VYN_MODULES ${name})
  if(VYN_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_definitions(${name}_test PRIVATE
      VYN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VYN_ETHTESTS_DIR="${VYN_ETHTESTS}" VYN_SHARED_DIR="${VYN_SHARED_DIR}")
    set_target_properties(${name}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VYN_TEST_OUTPUT_DIRECTORY})
    add_test(NAME ${dir} COMMAND ${name}_test)
    set_tests_properties(${dir} PROPERTIES LABELS "${dir}" ENVIRONMENT "VYN_ETHTESTS=${VYN_ETHTESTS};${M_TEST_ENV}")
  endif()
  if(fuzzers)
    vyn_fuzzers(${name} ${dir} "${fuzzers}" "${M_TEST_DEPS}")
  endif()
endfunction()

# The fuzz targets of one module (see the top of this file).
function(vyn_fuzzers name dir fuzzers deps)
  if(VYN_FUZZ)
    foreach(f ${fuzzers})
      get_filename_component(stem ${f} NAME_WE)
      string(REGEX REPLACE "_fuzz$" "" stem "${stem}")
      set(t fuzz-${name}-${stem})
      add_executable(${t} ${f} ${CMAKE_SOURCE_DIR}/cmake/fuzz_escape_sink.cpp)
      target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR})
      target_link_libraries(${t} PRIVATE ${name} ${deps} eth_common)
      target_link_options(${t} PRIVATE -fsanitize=fuzzer)
      set_target_properties(${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
      set_property(GLOBAL APPEND PROPERTY VYN_FUZZ_TARGETS "${t}|${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${stem}")
    endforeach()
    return()
  endif()
  if(NOT VYN_TESTS)
    return()
  endif()
  set(decls "")
  set(rows "")
  foreach(f ${fuzzers})
    get_filename_component(stem ${f} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" stem "${stem}")
    set_source_files_properties(${f} PROPERTIES COMPILE_DEFINITIONS "LLVMFuzzerTestOneInput=vyn_fuzz_${stem}")
    string(APPEND decls "extern \"C\" int vyn_fuzz_${stem}(const uint8_t*, size_t);\n")
    string(APPEND rows "  {\"${name}-${stem}\", vyn_fuzz_${stem}, \"${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${stem}\"},\n")
  endforeach()
  set(table ${CMAKE_CURRENT_BINARY_DIR}/${name}_fuzz_targets.cpp)
  file(CONFIGURE OUTPUT ${table} CONTENT "// Generated by cmake/vyn.cmake: the fuzz targets of ${dir}.
#include \"cmake/fuzz_replay.hpp\"
${decls}
const vyn::fuzz::Target vyn::fuzz::kTargets[] = {
${rows}};
const size_t vyn::fuzz::kTargetCount = sizeof(kTargets) / sizeof(kTargets[0]);
")
  add_executable(${name}_fuzz ${fuzzers} ${table} ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay_main.cpp
                              ${CMAKE_SOURCE_DIR}/cmake/fuzz_escape_sink.cpp)
  target_include_directories(${name}_fuzz PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name}_fuzz PRIVATE ${name} ${deps} eth_common Threads::Threads)
  set_target_properties(${name}_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VYN_TEST_OUTPUT_DIRECTORY})
  add_test(NAME ${dir}/fuzz COMMAND ${name}_fuzz)
  set_tests_properties(${dir}/fuzz PROPERTIES LABELS "${dir};fuzz")
  # The harness's own test needs the RPC server, so it is built with the fuzz targets of eth/rpc.
  if(VYN_TESTS AND name STREQUAL "eth_rpc")
    add_executable(fuzz_escape_sink_test ${CMAKE_SOURCE_DIR}/cmake/fuzz_escape_sink_test.cpp
                                         ${CMAKE_SOURCE_DIR}/cmake/fuzz_escape_sink.cpp)
    target_include_directories(fuzz_escape_sink_test PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(fuzz_escape_sink_test PRIVATE eth_rpc eth_common GTest::gtest GTest::gtest_main Threads::Threads)
    set_target_properties(fuzz_escape_sink_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VYN_TEST_OUTPUT_DIRECTORY})
    add_test(NAME cmake/fuzz_escape_sink COMMAND fuzz_escape_sink_test)
    set_tests_properties(cmake/fuzz_escape_sink PROPERTIES LABELS "${dir};fuzz")
  endif()
endfunction()

# A program in build/bin: vyn_program(NAME statetest SOURCES main.cpp DEPS eth_vm)
function(vyn_program)
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${P_NAME} ${P_SOURCES})
  target_link_libraries(${P_NAME} PRIVATE ${P_DEPS})
  target_include_directories(${P_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()

# A Google Benchmark program in build/bin (only with -DVYN_BENCH=ON): vyn_bench(NAME bench_keccak SOURCES ... DEPS ...)
function(vyn_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT VYN_BENCH)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_DEPS} benchmark::benchmark)
  target_include_directories(${B_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()
