# The ColorTintoDisplayLite's device class in the test process, on the z6d2 family's fixture.
qnd_add_gtest(NAME ctdl_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/ctdlTest.cpp
              LIBS qnd_ctdl qndplugin_testing qndsim_core qndsim_colorimeter ${CMAKE_DL_LIBS})
if(TARGET ctdl_tests)
  target_include_directories(ctdl_tests PRIVATE ${PROJECT_SOURCE_DIR}/devices/z6d2/tests
                                                ${PROJECT_SOURCE_DIR}/pim/tests/support)
  target_compile_definitions(ctdl_tests PRIVATE
                             QND_CTDL_BUNDLE="$<TARGET_PROPERTY:ColorTintoDisplayLite,QND_BUNDLE_DIR>")
  add_dependencies(ctdl_tests ColorTintoDisplayLite)
endif()
