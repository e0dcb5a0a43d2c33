# qnd_add_plugin_bundle(NAME <target> BUNDLE <Name> SOURCES <files...> INFO_PLIST <template>
#                       [LIBS <libs...>] [OUTPUT_DIRECTORY <dir>] [INSTALL])
# Builds the bundle folder <dir>/<Name>.qndevice (default <dir>: ${CMAKE_BINARY_DIR}/plugins):
#   Contents/Info.plist                from the template, @VARIABLE@ references filled in;
#                                      QND_BUNDLE_EXECUTABLE (the code's name, without ".so"),
#                                      QND_BUNDLE_NAME and PROJECT_VERSION are set for it, and
#                                      any variable the caller sets before the call
#   Contents/Linux/<target>.so         the code, a loadable module
# The target's property QND_BUNDLE_DIR holds the bundle folder.
# A product bundle (built into the default folder) is installed into the plug-in folder
# QND_INSTALL_PLUGINDIR, its code finding the project's shared libraries in the install's
# library folder; a bundle built elsewhere (OUTPUT_DIRECTORY: test bundles) is not,
# unless INSTALL asks for it.
function(qnd_add_plugin_bundle)
  cmake_parse_arguments(B "INSTALL" "NAME;BUNDLE;INFO_PLIST;OUTPUT_DIRECTORY" "SOURCES;LIBS" ${ARGN})
  if(NOT B_NAME OR NOT B_BUNDLE OR NOT B_INFO_PLIST)
    message(FATAL_ERROR "qnd_add_plugin_bundle needs NAME, BUNDLE and INFO_PLIST")
  endif()
  set(product FALSE)
  if(NOT B_OUTPUT_DIRECTORY)
    set(B_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/plugins)
    set(product TRUE)
  endif()
  set(bundle_dir ${B_OUTPUT_DIRECTORY}/${B_BUNDLE}.qndevice)
  add_library(${B_NAME} MODULE ${B_SOURCES})
  if(B_LIBS)
    target_link_libraries(${B_NAME} PRIVATE ${B_LIBS})
  endif()
  set_target_properties(${B_NAME} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${bundle_dir}/Contents/Linux
    QND_BUNDLE_DIR ${bundle_dir})
  set(QND_BUNDLE_EXECUTABLE ${B_NAME})
  set(QND_BUNDLE_NAME ${B_BUNDLE})
  configure_file(${B_INFO_PLIST} ${bundle_dir}/Contents/Info.plist @ONLY)

  if(product OR B_INSTALL)
    set(installed ${QND_INSTALL_PLUGINDIR}/${B_BUNDLE}.qndevice/Contents)
    # The project's libraries, from <libdir>/qnd/plugins/<Name>.qndevice/Contents/Linux.
    if(CMAKE_INSTALL_RPATH)
      file(RELATIVE_PATH to_libdir ${CMAKE_INSTALL_PREFIX}/${installed}/Linux ${CMAKE_INSTALL_FULL_LIBDIR})
      set_target_properties(${B_NAME} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_libdir}")
    endif()
    install(TARGETS ${B_NAME} LIBRARY DESTINATION ${installed}/Linux)
    install(FILES ${bundle_dir}/Contents/Info.plist DESTINATION ${installed})
  endif()
endfunction()

# qnd_device_id(<variable> <constant>)
# Sets <variable> to the value of a USB id constant of usb/include/qnd/usb/DeviceIds.h
# (e.g. kQuenraVendorId), so that bundle information takes its ids from that one header.
include(${PROJECT_SOURCE_DIR}/usb/DeviceIds.cmake)
function(qnd_device_id variable constant)
  qnd_read_device_ids(${PROJECT_SOURCE_DIR}/usb/include/qnd/usb/DeviceIds.h)
  if(NOT DEFINED QND_ID_${constant})
    message(FATAL_ERROR "DeviceIds.h has no ${constant}")
  endif()
  set(${variable} ${QND_ID_${constant}} PARENT_SCOPE)
endfunction()
