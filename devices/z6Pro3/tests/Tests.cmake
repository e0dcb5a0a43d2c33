# The z6Pro3's device class in the test process over presence models on the in-process
# bus, the stand-in SDK steered through its control API.
qnd_add_gtest(NAME z6pro3_tests
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/z6Pro3Test.cpp ${CMAKE_CURRENT_LIST_DIR}/z6Pro3MeasureTest.cpp
                      ${CMAKE_CURRENT_LIST_DIR}/z6Pro3CommandsTest.cpp ${CMAKE_CURRENT_LIST_DIR}/z6Pro3ScanTest.cpp
              LIBS qnd_z6pro3 qndplugin_testing qndsim_presence qndsim_core
              LABELS threads)
if(TARGET z6pro3_tests)
  target_include_directories(z6pro3_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(z6pro3_tests PRIVATE QND_Z6PRO3_BUNDLE="$<TARGET_PROPERTY:z6Pro3,QND_BUNDLE_DIR>")
  add_dependencies(z6pro3_tests z6Pro3)
  # The scan that ends at once, 200 times in a row: its worker's last reference once went
  # on the worker's own thread now and then, and the worker joined itself (an abort).
  add_test(NAME z6Pro3Scan.ABadChartArgumentTwoHundredTimes
           COMMAND z6pro3_tests --gtest_filter=z6Pro3Scan.ABadChartArgumentAnswers22NamingItAndHomesTheHead
                   --gtest_repeat=200)
  set_tests_properties(z6Pro3Scan.ABadChartArgumentTwoHundredTimes PROPERTIES TIMEOUT 900)
endif()

# Through qndd: the bundles in the build's plug-in folder, the simulation bus, the qnd client.
qnd_add_gtest(NAME z6pro3_service_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/z6Pro3ServiceTest.cpp
              LIBS qnddcore qndplugin_testing qndsdksim_scenario)
if(TARGET z6pro3_service_tests)
  target_include_directories(z6pro3_service_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}
                             ${PROJECT_SOURCE_DIR}/framework/tests)
  get_target_property(QND_Z6PRO3_BUNDLE_DIR z6Pro3 QND_BUNDLE_DIR)
  get_filename_component(QND_PRODUCT_PLUGIN_DIR ${QND_Z6PRO3_BUNDLE_DIR} DIRECTORY)
  target_compile_definitions(z6pro3_service_tests PRIVATE QNDD_PATH="$<TARGET_FILE:qndd>"
                             QND_TEST_PLUGIN_DIR="${QND_PRODUCT_PLUGIN_DIR}"
                             QND_CLIENT_PATH="$<TARGET_FILE:qnd>" QND_USBSIM_PATH="$<TARGET_FILE:qnd-usbsim>")
  add_dependencies(z6pro3_service_tests qndd qnd qnd-usbsim z6Pro3)
endif()
