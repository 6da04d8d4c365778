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
  list(FILTER srcs EXCLUDE REGEX "_(test|bench)\\.cpp$")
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
