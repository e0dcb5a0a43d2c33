# The z6Pro's device class in the test process over presence models on the in-process
# bus, the stand-in SDK steered through its control API.
qnd_add_gtest(NAME z6pro_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/z6ProTest.cpp
              LIBS qnd_z6pro qndplugin_testing qndsim_presence qndsim_core
              LABELS threads)
if(TARGET z6pro_tests)
  target_include_directories(z6pro_tests PRIVATE ${PROJECT_SOURCE_DIR}/devices/z6Pro3/tests)
  target_compile_definitions(z6pro_tests PRIVATE QND_Z6PRO_BUNDLE="$<TARGET_PROPERTY:z6Pro,QND_BUNDLE_DIR>")
  add_dependencies(z6pro_tests z6Pro)
endif()

# Through qndd: the bundles in the build's plug-in folder, the simulation bus.
qnd_add_gtest(NAME z6pro_service_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/z6ProServiceTest.cpp
              LIBS qnddcore qndplugin_testing qndsdksim_scenario)
if(TARGET z6pro_service_tests)
  target_include_directories(z6pro_service_tests PRIVATE ${PROJECT_SOURCE_DIR}/devices/z6Pro3/tests
                             ${PROJECT_SOURCE_DIR}/framework/tests)
  get_target_property(QND_Z6PRO_BUNDLE_DIR z6Pro QND_BUNDLE_DIR)
  get_filename_component(QND_PRODUCT_PLUGIN_DIR ${QND_Z6PRO_BUNDLE_DIR} DIRECTORY)
  target_compile_definitions(z6pro_service_tests PRIVATE QNDD_PATH="$<TARGET_FILE:qndd>"
                             QND_TEST_PLUGIN_DIR="${QND_PRODUCT_PLUGIN_DIR}"
                             QND_CLIENT_PATH="$<TARGET_FILE:qnd>" QND_USBSIM_PATH="$<TARGET_FILE:qnd-usbsim>")
  add_dependencies(z6pro_service_tests qndd qnd qnd-usbsim z6Pro)
endif()
