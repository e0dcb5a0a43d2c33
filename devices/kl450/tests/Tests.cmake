# The kl450 device class in the test process, over tarnwick and simulated devices on the
# in-process bus.
qnd_add_gtest(NAME kl450_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/kl450Test.cpp ${CMAKE_CURRENT_LIST_DIR}/kl450CommandsTest.cpp
              LIBS qnd_kl450 qndplugin_testing qndsim_core qndsim_kl450_model
              LABELS threads)
if(TARGET kl450_tests)
  target_include_directories(kl450_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(kl450_tests PRIVATE QND_KL450_BUNDLE="$<TARGET_PROPERTY:kl450,QND_BUNDLE_DIR>"
                             QND_FANDECK_DATA="${PROJECT_SOURCE_DIR}/tarnwick/fandeck/tests/data")
  add_dependencies(kl450_tests kl450)
endif()

# Through qndd: the bundles in the build's plug-in folder, the simulation bus, the qnd client.
qnd_add_gtest(NAME kl450_service_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/Kl450ServiceTest.cpp
              ${CMAKE_CURRENT_LIST_DIR}/Kl450CommandsServiceTest.cpp LIBS qnddcore qndplugin_testing)
if(TARGET kl450_service_tests)
  target_include_directories(kl450_service_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/framework/tests
                             ${PROJECT_SOURCE_DIR}/tarnwick/sdk/tests)
  target_compile_definitions(kl450_service_tests PRIVATE
                             QND_FANDECK_DATA="${PROJECT_SOURCE_DIR}/tarnwick/fandeck/tests/data")
  get_target_property(QND_KL450_BUNDLE_DIR kl450 QND_BUNDLE_DIR)
  get_filename_component(QND_PRODUCT_PLUGIN_DIR ${QND_KL450_BUNDLE_DIR} DIRECTORY)
  target_compile_definitions(kl450_service_tests PRIVATE QNDD_PATH="$<TARGET_FILE:qndd>"
                             QND_TEST_PLUGIN_DIR="${QND_PRODUCT_PLUGIN_DIR}"
                             QND_CLIENT_PATH="$<TARGET_FILE:qnd>" QND_USBSIM_PATH="$<TARGET_FILE:qnd-usbsim>")
  add_dependencies(kl450_service_tests qndd qnd qnd-usbsim kl450)
endif()

# A fandeck upload end to end (the CxF3 import through the plug-in).
if(TARGET kl450_service_tests)
  target_sources(kl450_service_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/Kl450FandeckServiceTest.cpp)
endif()
