# Tests of the display colorimeters' plug-ins: the shared pieces, and the z6d2 device
# class in the test process over colorimeter models on the in-process bus.
qnd_add_gtest(NAME display_colorimeter_tests
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/YxyRepresentationsTest.cpp
              LIBS qnd_display_colorimeter)
if(TARGET display_colorimeter_tests)
  target_include_directories(display_colorimeter_tests PRIVATE ${PROJECT_SOURCE_DIR}/framework/tests)
endif()

qnd_add_gtest(NAME z6d2_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/z6d2Test.cpp
              LIBS qnd_z6d2 qndplugin_testing qndsim_core qndsim_colorimeter
              LABELS threads)
if(TARGET z6d2_tests)
  target_include_directories(z6d2_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/pim/tests/support)
  target_compile_definitions(z6d2_tests PRIVATE QND_Z6D2_BUNDLE="$<TARGET_PROPERTY:z6d2,QND_BUNDLE_DIR>")
  add_dependencies(z6d2_tests z6d2)
endif()

# Through qndd: the bundles in the build's plug-in folder, the simulation bus, the qnd client.
qnd_add_gtest(NAME display_colorimeter_service_tests
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/DisplayColorimeterServiceTest.cpp
              LIBS qnddcore qndplugin_testing qndsim_colorimeter)
if(TARGET display_colorimeter_service_tests)
  target_include_directories(display_colorimeter_service_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}
                             ${PROJECT_SOURCE_DIR}/framework/tests
                             ${PROJECT_SOURCE_DIR}/pim/include)
  get_target_property(QND_Z6D2_BUNDLE_DIR z6d2 QND_BUNDLE_DIR)
  get_filename_component(QND_PRODUCT_PLUGIN_DIR ${QND_Z6D2_BUNDLE_DIR} DIRECTORY)
  target_compile_definitions(display_colorimeter_service_tests PRIVATE QNDD_PATH="$<TARGET_FILE:qndd>"
                             QND_TEST_PLUGIN_DIR="${QND_PRODUCT_PLUGIN_DIR}"
                             QND_CLIENT_PATH="$<TARGET_FILE:qnd>" QND_USBSIM_PATH="$<TARGET_FILE:qnd-usbsim>")
  add_dependencies(display_colorimeter_service_tests qndd qnd qnd-usbsim z6d2 ColorTintoDisplayLite)
endif()
