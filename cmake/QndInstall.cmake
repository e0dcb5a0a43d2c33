# Where `cmake --install` and the Debian package put things (GNUInstallDirs), and the
# run paths that let the installed programs find the project's shared libraries.
# Included once from the top CMakeLists.txt, after GNUInstallDirs.

# Everything a user runs is one component; the simulation bus is the opt-in "usbsim".
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME runtime)

set(QND_INSTALL_PLUGINDIR ${CMAKE_INSTALL_LIBDIR}/qnd/plugins)
set(QND_INSTALL_FULL_PLUGINDIR ${CMAKE_INSTALL_FULL_LIBDIR}/qnd/plugins)
# The config file: /etc/qnd for a /usr install, <prefix>/etc/qnd otherwise.
if(CMAKE_INSTALL_FULL_SYSCONFDIR STREQUAL "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}")
  set(QND_INSTALL_CONFIGDIR ${CMAKE_INSTALL_SYSCONFDIR}/qnd)
else()
  set(QND_INSTALL_CONFIGDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/qnd)
endif()
set(QND_INSTALL_FULL_CONFIG ${CMAKE_INSTALL_FULL_SYSCONFDIR}/qnd/qnd.conf)

# The installed device framework's information, which the updater reads for the installed
# version (QND_FRAMEWORK_BUNDLE's default).
set(QND_INSTALL_FRAMEWORK_BUNDLE ${CMAKE_INSTALL_DATADIR}/qnd/QuenraDevice.framework)

# The daemon looks in the installed plug-in folder first, then in the one for bundles
# installed by hand.
set(QND_DEFAULT_PLUGIN_PATH ${QND_INSTALL_FULL_PLUGINDIR})
if(NOT QND_INSTALL_FULL_PLUGINDIR STREQUAL "/usr/local/lib/qnd/plugins")
  string(APPEND QND_DEFAULT_PLUGIN_PATH ":/usr/local/lib/qnd/plugins")
endif()

# Installed into a folder the dynamic linker searches (a /usr package), the programs
# carry no run path; anywhere else they find the libraries relative to themselves, so
# `cmake --install --prefix P` and DESTDIR give working programs.
list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES ${CMAKE_INSTALL_FULL_LIBDIR} QND_LIBDIR_IS_SYSTEM)
if(QND_LIBDIR_IS_SYSTEM EQUAL -1)
  file(RELATIVE_PATH QND_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set(CMAKE_INSTALL_RPATH "$ORIGIN/${QND_BIN_TO_LIB};$ORIGIN")
endif()

# The systemd unit and the udev rule go where systemd and udev look for them: for a
# /usr install the folders the system's pkg-config files name (systemd's
# systemdsystemunitdir, udev's udevdir), for any other prefix the same folders below
# it (systemd and udev read /usr/local/lib too).
find_package(PkgConfig REQUIRED)
function(qnd_system_dir variable module pc_variable below_prefix)
  set(folder "")
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    pkg_get_variable(folder ${module} ${pc_variable})
  endif()
  if(NOT folder)
    set(folder ${below_prefix})
  endif()
  set(${variable} ${folder} PARENT_SCOPE)
endfunction()
qnd_system_dir(QND_INSTALL_SYSTEMDUNITDIR systemd systemdsystemunitdir lib/systemd/system)
qnd_system_dir(QND_INSTALL_UDEVDIR udev udevdir lib/udev)

# qnd_install_library(<target> VERSION <major.minor.patch> [HEADERS <folder> [FILES <names...>]]
#                     [PKGCONFIG <description>])
# Installs a shared library, optionally its public headers (the whole folder, or only
# FILES from it) under <includedir>/<folder name>, and a pkg-config file named after
# the library. The library and header folders must be relative to the prefix.
# The library's name carries its interface version: the SONAME is libX.so.<major>, the file
# libX.so.<major.minor.patch>, with the links libX.so.<major> (what programs load) and libX.so
# (what the linker finds). Raise <major> with any change that breaks a program built before it
# (a function removed or its arguments changed, a structure's layout changed), <minor> when
# the interface grows, <patch> otherwise.
function(qnd_install_library target)
  cmake_parse_arguments(L "" "VERSION;HEADERS;PKGCONFIG" "FILES" ${ARGN})
  if(NOT L_VERSION MATCHES "^([0-9]+)\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "qnd_install_library(${target}): VERSION major.minor.patch is required")
  endif()
  set_target_properties(${target} PROPERTIES VERSION ${L_VERSION} SOVERSION ${CMAKE_MATCH_1})
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  if(L_HEADERS)
    get_filename_component(folder ${L_HEADERS} NAME)
    if(L_FILES)
      list(TRANSFORM L_FILES PREPEND ${L_HEADERS}/)
      install(FILES ${L_FILES} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${folder})
    else()
      install(DIRECTORY ${L_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
              FILES_MATCHING PATTERN "*.h")
    endif()
  endif()
  if(L_PKGCONFIG)
    get_target_property(name ${target} OUTPUT_NAME)
    if(NOT name)
      set(name ${target})
    endif()
    # Relative to the file itself, so the installed tree can be moved (--prefix, DESTDIR).
    file(RELATIVE_PATH QND_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
    set(QND_PC_NAME ${name})
    set(QND_PC_DESCRIPTION ${L_PKGCONFIG})
    # Its paths are those of the install: the build tree offers no pkg-config file (it would name
    # folders the build tree does not have), so it is made among CMake's own files.
    set(pc ${PROJECT_BINARY_DIR}/CMakeFiles/qnd-install/pkgconfig/${name}.pc)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/qnd-library.pc.in ${pc} @ONLY)
    install(FILES ${pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  endif()
endfunction()
