# The device center's tool, tests, fuzzer and benchmark (included by CMakeLists.txt).

# qnd, split along its verbs (tools/Qnd.h names the parts).
file(GLOB QND_TOOL_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tools/*.cpp)
add_executable(qnd ${QND_TOOL_SOURCES})
target_link_libraries(qnd PRIVATE QuenraDevice)
target_compile_definitions(qnd PRIVATE QND_VERSION="${PROJECT_VERSION}")

if(QND_TESTS)
  # A scripted peer process for the multi-process tests and the benchmark.
  add_executable(center_peer ${CMAKE_CURRENT_SOURCE_DIR}/tests/center/CenterPeer.cpp)
  target_link_libraries(center_peer PRIVATE QuenraDevice qndplugin_testing)
endif()

file(GLOB QN_CENTER_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/center/*Test.cpp)
qnd_add_gtest(NAME center_tests SOURCES ${QN_CENTER_TESTS} LIBS QuenraDevice qndprotocol qndplugin_testing LABELS threads
              TIMEOUT 900)
if(TARGET center_tests)
  target_compile_definitions(center_tests PRIVATE QNDD_PATH="$<TARGET_FILE:qndd-test-hub>"
                                                  CENTER_PEER_PATH="$<TARGET_FILE:center_peer>"
                                                  QND_TOOL_PATH="$<TARGET_FILE:qnd>")
  add_dependencies(center_tests qndd-test-hub center_peer qnd)
endif()

qnd_add_fuzzer(NAME fuzz_post_decode SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/PostDecodeFuzz.cpp
               LIBS QuenraDevice CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/post)
# From posts of hundreds of kilobytes (libFuzzer takes its longest seed as the longest input).
qnd_add_fuzzer(NAME fuzz_post_decode_long SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/PostDecodeFuzz.cpp
               LIBS QuenraDevice CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/postlong)

if(QND_BENCH AND QND_TESTS)
  qnd_add_benchmark(NAME bench_center SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/CenterBench.cpp
                    LIBS QuenraDevice qndprotocol qndplugin_testing)
  target_compile_definitions(bench_center PRIVATE QNDD_PATH="$<TARGET_FILE:qndd-test-hub>"
                                                  CENTER_PEER_PATH="$<TARGET_FILE:center_peer>")
  add_dependencies(bench_center qndd-test-hub center_peer)
endif()
