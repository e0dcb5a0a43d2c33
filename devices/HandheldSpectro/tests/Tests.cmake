# The z6Studio and ColorTinto device classes in the test process, over their stand-in SDKs
# on the in-process bus; and both plug-ins through qndd on qnd-usbsim.
qnd_add_gtest(NAME handheld_spectro_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/HandheldSpectroTest.cpp
              LIBS qnd_z6studio qnd_colortinto qndplugin_testing qndsim_presence qndsim_core
                   qndsdksim_scenario)
if(TARGET handheld_spectro_tests)
  target_compile_definitions(handheld_spectro_tests PRIVATE
                             QND_Z6STUDIO_BUNDLE="$<TARGET_PROPERTY:z6Studio,QND_BUNDLE_DIR>"
                             QND_COLORTINTO_BUNDLE="$<TARGET_PROPERTY:ColorTinto,QND_BUNDLE_DIR>")
  add_dependencies(handheld_spectro_tests z6Studio ColorTinto)
endif()
