# How an instrument's plug-in is built, written once for every devices/ folder.
#
# qnd_add_device_plugin(NAME <bundle> LIBRARY <target> SOURCES <files...> LIBS <libs...>
#                       IDS <variable> <constant> [<variable> <constant>...]
#                       [BUNDLE_SOURCE <file>] [BUNDLE_DEFINE <macro>]
#                       [TESTS <files...> TEST_NAME <target> TEST_LIBS <libs...> TEST_INCLUDES <dirs...>
#                        TEST_DEFINES <defs...> TEST_LABELS <labels...>]
#                       [SERVICE_TESTS <files...> SERVICE_TEST_NAME <target> SERVICE_TEST_LIBS <libs...>
#                        SERVICE_TEST_INCLUDES <dirs...> SERVICE_TEST_DEFINES <defs...>]
#                       [BENCH <files...> BENCH_NAME <target> BENCH_LIBS <libs...> BENCH_HUB <qndd target>
#                        BENCH_INCLUDES <dirs...> BENCH_DEPENDS <targets...>])
# Builds the device class as the static library <LIBRARY> (its folder on the include path,
# symbols hidden), the product bundle <NAME>.qndevice from <BUNDLE_SOURCE> (default
# <NAME>Bundle.cpp) and Info.plist.in
# (the USB ids of IDS filled in from DeviceIds.h), and, when given, the in-process tests,
# the tests through qndd and the benchmark, each with what qnd_add_device_test and
# qnd_add_device_bench give. The tests see the bundle folder as <BUNDLE_DEFINE> (default
# QND_<NAME in capitals>_BUNDLE).
function(qnd_add_device_plugin)
  cmake_parse_arguments(D "" "NAME;LIBRARY;BUNDLE_SOURCE;BUNDLE_DEFINE;TEST_NAME;SERVICE_TEST_NAME;BENCH_NAME;BENCH_HUB"
    "SOURCES;LIBS;IDS;TESTS;TEST_LIBS;TEST_INCLUDES;TEST_DEFINES;TEST_LABELS;SERVICE_TESTS;SERVICE_TEST_LIBS;SERVICE_TEST_INCLUDES;SERVICE_TEST_DEFINES;BENCH;BENCH_LIBS;BENCH_INCLUDES;BENCH_DEPENDS"
    ${ARGN})
  if(NOT D_NAME OR NOT D_LIBRARY OR NOT D_SOURCES)
    message(FATAL_ERROR "qnd_add_device_plugin needs NAME, LIBRARY and SOURCES")
  endif()
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT D_BUNDLE_SOURCE)
    set(D_BUNDLE_SOURCE ${D_NAME}Bundle.cpp)
  endif()

  qnd_add_device_library(${D_LIBRARY} SOURCES ${D_SOURCES} LIBS ${D_LIBS})

  # Info.plist.in reads the ids by the variables' names.
  set(ids ${D_IDS})
  while(ids)
    list(POP_FRONT ids variable constant)
    qnd_device_id(${variable} ${constant})
  endwhile()
  qnd_add_plugin_bundle(NAME ${D_NAME} BUNDLE ${D_NAME} SOURCES ${dir}/${D_BUNDLE_SOURCE}
                        INFO_PLIST ${dir}/Info.plist.in LIBS ${D_LIBRARY} INSTALL)
  set_target_properties(${D_NAME} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

  if(NOT D_BUNDLE_DEFINE)
    string(TOUPPER "QND_${D_NAME}_BUNDLE" D_BUNDLE_DEFINE)
  endif()
  set(bundle_define "${D_BUNDLE_DEFINE}=\"$<TARGET_PROPERTY:${D_NAME},QND_BUNDLE_DIR>\"")
  if(D_TESTS)
    qnd_add_device_test(NAME ${D_TEST_NAME} SOURCES ${D_TESTS} LIBS ${D_LIBRARY} ${D_TEST_LIBS}
                        INCLUDES ${D_TEST_INCLUDES} DEFINES ${bundle_define} ${D_TEST_DEFINES}
                        DEPENDS ${D_NAME} LABELS ${D_TEST_LABELS})
  endif()
  if(D_SERVICE_TESTS)
    qnd_add_device_test(SERVICE NAME ${D_SERVICE_TEST_NAME} SOURCES ${D_SERVICE_TESTS} LIBS ${D_SERVICE_TEST_LIBS}
                        INCLUDES ${D_SERVICE_TEST_INCLUDES} DEFINES ${D_SERVICE_TEST_DEFINES} DEPENDS ${D_NAME})
  endif()
  if(D_BENCH)
    qnd_add_device_bench(NAME ${D_BENCH_NAME} SOURCES ${D_BENCH} LIBS ${D_BENCH_LIBS} HUB ${D_BENCH_HUB}
                         INCLUDES ${D_BENCH_INCLUDES}
                         DEFINES ${bundle_define} DEPENDS ${D_NAME} ${D_BENCH_DEPENDS})
  endif()
endfunction()

# qnd_add_device_library(<target> SOURCES <files...> LIBS <libs...>)
# A device class (or a family's) as a static library: its folder and the USB ids on the
# include path, its symbols hidden in the bundle that carries it.
function(qnd_add_device_library target)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${target} STATIC ${L_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/usb/include)
  target_link_libraries(${target} PUBLIC ${L_LIBS})
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# qnd_add_device_test([SERVICE] NAME <target> SOURCES <files...> [LIBS <libs...>] [INCLUDES <dirs...>]
#                     [DEFINES <defs...>] [DEPENDS <targets...>] [LABELS <labels...>])
# Tests of the calling folder, its tests/ folder on their include path. In-process tests
# link the test library and the in-process bus. SERVICE tests run the whole service: they
# link the daemon's core, see the framework's test headers, and are told where qndd, the
# qnd client, qnd-usbsim and the product plug-ins' folder are.
function(qnd_add_device_test)
  cmake_parse_arguments(T "SERVICE" "NAME" "SOURCES;LIBS;INCLUDES;DEFINES;DEPENDS;LABELS" ${ARGN})
  if(T_SERVICE)
    list(APPEND T_LIBS qnddcore qndplugin_testing)
    list(APPEND T_INCLUDES ${PROJECT_SOURCE_DIR}/framework/tests)
    list(APPEND T_DEFINES QNDD_PATH="$<TARGET_FILE:qndd>" QND_TEST_PLUGIN_DIR="${CMAKE_BINARY_DIR}/plugins"
         QND_CLIENT_PATH="$<TARGET_FILE:qnd>" QND_USBSIM_PATH="$<TARGET_FILE:qnd-usbsim>")
    list(APPEND T_DEPENDS qndd qnd qnd-usbsim)
    # Through qndd on a busy machine a test of many faults (an upload hit at each of 40
    # places) takes minutes; the limit only catches a hang.
    set(T_TIMEOUT 900)
  else()
    set(T_TIMEOUT 300)
    list(APPEND T_LIBS qndplugin_testing qndsim_core)
  endif()
  qnd_add_gtest(NAME ${T_NAME} SOURCES ${T_SOURCES} LIBS ${T_LIBS} LABELS ${T_LABELS} TIMEOUT ${T_TIMEOUT})
  if(TARGET ${T_NAME})
    target_include_directories(${T_NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests ${T_INCLUDES})
    target_compile_definitions(${T_NAME} PRIVATE ${T_DEFINES})
    if(T_DEPENDS)
      add_dependencies(${T_NAME} ${T_DEPENDS})
    endif()
  endif()
endfunction()

# qnd_add_device_bench(NAME <target> SOURCES <files...> LIBS <libs...> [HUB <qndd target>]
#                      [INCLUDES <dirs...>] [DEFINES <defs...>] [DEPENDS <targets...>])
# A benchmark of the calling folder through a hub (HUB, default qndd) and qnd-usbsim, with
# the product plug-ins' folder and the folder's tests/ on its include path.
function(qnd_add_device_bench)
  cmake_parse_arguments(B "" "NAME;HUB" "SOURCES;LIBS;INCLUDES;DEFINES;DEPENDS" ${ARGN})
  if(NOT B_HUB)
    set(B_HUB qndd)
  endif()
  qnd_add_benchmark(NAME ${B_NAME} SOURCES ${B_SOURCES} LIBS ${B_LIBS})
  if(TARGET ${B_NAME})
    target_include_directories(${B_NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests ${B_INCLUDES})
    target_compile_definitions(${B_NAME} PRIVATE QNDD_PATH="$<TARGET_FILE:${B_HUB}>"
                               QND_USBSIM_PATH="$<TARGET_FILE:qnd-usbsim>"
                               QND_PRODUCT_PLUGIN_DIR="${CMAKE_BINARY_DIR}/plugins" ${B_DEFINES})
    add_dependencies(${B_NAME} ${B_HUB} qnd-usbsim ${B_DEPENDS})
  endif()
endfunction()
