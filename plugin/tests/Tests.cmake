# The example device class (a test fixture, not shipped), its bundle, and the tests.
add_library(qndplugin_example STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/example/ExampleDevice.cpp
                                     ${CMAKE_CURRENT_SOURCE_DIR}/tests/example/ExampleSdk.cpp)
target_include_directories(qndplugin_example PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/example)
target_link_libraries(qndplugin_example PUBLIC qndplugin)

# The example's bundle entries take their ids from the ids header.
qnd_device_id(QND_EXAMPLE_VENDOR_ID kTestVendorId)
qnd_device_id(QND_EXAMPLE_PRODUCT_ID kLoopbackProductId)
set(QND_PLUGIN_TEST_BUNDLES ${CMAKE_CURRENT_BINARY_DIR}/test-bundles)
qnd_add_plugin_bundle(NAME qnd_example_plugin BUNDLE ExampleDevice
                      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/example/ExampleBundle.cpp
                      INFO_PLIST ${CMAKE_CURRENT_SOURCE_DIR}/tests/example/Info.plist.in
                      LIBS qndplugin_example
                      OUTPUT_DIRECTORY ${QND_PLUGIN_TEST_BUNDLES})

file(GLOB QND_PLUGIN_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*Test.cpp)
qnd_add_gtest(NAME plugin_tests SOURCES ${QND_PLUGIN_TESTS} LIBS qndplugin_example qndplugin_testing qndsim_core qndprotocol
              LABELS threads)
if(TARGET plugin_tests)
  target_include_directories(plugin_tests PRIVATE ${PROJECT_SOURCE_DIR}/framework/tests)
  target_compile_definitions(plugin_tests PRIVATE QNDD_PATH="$<TARGET_FILE:qndd-test-hub>" QND_TOOL_PATH="$<TARGET_FILE:qnd>"
                             QND_EXAMPLE_BUNDLE="${QND_PLUGIN_TEST_BUNDLES}/ExampleDevice.qndevice"
                             QND_TEST_PLUGIN_DIR="${QND_PLUGIN_TEST_BUNDLES}"
                             QND_CLIENT_PATH="$<TARGET_FILE:qnd>" QND_USBSIM_PATH="$<TARGET_FILE:qnd-usbsim>"
                             QND_REMOTE_PEER_PATH="$<TARGET_FILE:remote_peer>")
  add_dependencies(plugin_tests qndd-test-hub qnd qnd_example_plugin qnd-usbsim remote_peer)
endif()
