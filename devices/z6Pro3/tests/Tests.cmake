# The z6Pro3's device class in the test process over presence models on the in-process
# bus, the stand-in SDK steered through its control API.
qnd_add_gtest(NAME z6pro3_tests
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/z6Pro3Test.cpp ${CMAKE_CURRENT_LIST_DIR}/z6Pro3MeasureTest.cpp
                      ${CMAKE_CURRENT_LIST_DIR}/z6Pro3CommandsTest.cpp
              LIBS qnd_z6pro3 qndplugin_testing qndsim_presence qndsim_core)
if(TARGET z6pro3_tests)
  target_include_directories(z6pro3_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(z6pro3_tests PRIVATE QND_Z6PRO3_BUNDLE="$<TARGET_PROPERTY:z6Pro3,QND_BUNDLE_DIR>")
  add_dependencies(z6pro3_tests z6Pro3)
endif()
