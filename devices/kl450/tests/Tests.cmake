# The kl450 device class in the test process, over tarnwick and simulated devices on the
# in-process bus.
qnd_add_gtest(NAME kl450_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/kl450Test.cpp
              LIBS qnd_kl450 qndplugin_testing qndsim_core qndsim_kl450_model)
if(TARGET kl450_tests)
  target_include_directories(kl450_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(kl450_tests PRIVATE QND_KL450_BUNDLE="$<TARGET_PROPERTY:kl450,QND_BUNDLE_DIR>")
  add_dependencies(kl450_tests kl450)
endif()
