# The z6Studio and ColorTinto device classes in the test process, over their stand-in SDKs
# on the in-process bus; and both plug-ins through qndd on qnd-usbsim.
qnd_add_gtest(NAME handheld_spectro_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/HandheldSpectroTest.cpp
              LIBS qnd_z6studio qnd_colortinto qndplugin_testing qndsim_presence qndsim_core
                   qndsdksim_scenario
              LABELS threads)
if(TARGET handheld_spectro_tests)
  target_compile_definitions(handheld_spectro_tests PRIVATE
                             QND_Z6STUDIO_BUNDLE="$<TARGET_PROPERTY:z6Studio,QND_BUNDLE_DIR>"
                             QND_COLORTINTO_BUNDLE="$<TARGET_PROPERTY:ColorTinto,QND_BUNDLE_DIR>")
  add_dependencies(handheld_spectro_tests z6Studio ColorTinto)
endif()

# Through qndd: the bundles in the build's plug-in folder (the daemon's test plug-in claims
# the same instruments and is left out), the simulation bus, this process as a client.
qnd_add_gtest(NAME handheld_spectro_service_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/HandheldSpectroServiceTest.cpp
              LIBS qnddcore qndplugin_testing qndsdksim_scenario)
if(TARGET handheld_spectro_service_tests)
  target_include_directories(handheld_spectro_service_tests PRIVATE
                             ${PROJECT_SOURCE_DIR}/framework/tests
                             ${PROJECT_SOURCE_DIR}/devices/z6d2/tests ${PROJECT_SOURCE_DIR}/pim/include
                             ${PROJECT_SOURCE_DIR}/sim/include ${PROJECT_SOURCE_DIR}/sim/colorimeter/include)
  target_compile_definitions(handheld_spectro_service_tests PRIVATE QNDD_PATH="$<TARGET_FILE:qndd>"
                             QND_TEST_PLUGIN_DIR="${CMAKE_BINARY_DIR}/plugins"
                             QND_CLIENT_PATH="$<TARGET_FILE:qnd>" QND_USBSIM_PATH="$<TARGET_FILE:qnd-usbsim>")
  add_dependencies(handheld_spectro_service_tests qndd qnd qnd-usbsim z6Studio ColorTinto)
endif()
