# Tests of the display colorimeters' plug-ins (z6d2 and ColorTintoDisplayLite).
qnd_add_gtest(NAME display_colorimeter_tests
              SOURCES ${CMAKE_CURRENT_LIST_DIR}/YxyRepresentationsTest.cpp
              LIBS qnd_display_colorimeter)
if(TARGET display_colorimeter_tests)
  target_include_directories(display_colorimeter_tests PRIVATE ${PROJECT_SOURCE_DIR}/framework/tests)
endif()
