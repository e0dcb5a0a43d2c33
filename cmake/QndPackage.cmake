# The Debian package: `cpack -G DEB` in a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr (then the libraries sit in the linker's path and the unit
# and udev rule where systemd and udev look). It holds what `cmake --install` installs,
# without the opt-in simulation bus.

set(QND_PACKAGE_MAINTAINER "Quenra device service developers <root@localhost>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME qnd)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quenra")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Device service for colour-measurement instruments")
set(CPACK_PACKAGE_DESCRIPTION "The qndd daemon, its hub and instrument plug-ins, the qnd client, the device
framework library and the Pim and tarnwick instrument libraries.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};runtime;/")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QND_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package's shlibs file names each library's SONAME, so that a package built against
# them depends on this package at this version or later.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Reload the udev rules and enable and start the unit on install, stop it on removal;
# the linker cache learns the libraries; an edited config file survives upgrades.
file(WRITE ${PROJECT_BINARY_DIR}/debian/conffiles "${QND_INSTALL_FULL_CONFIG}\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm ${CMAKE_CURRENT_LIST_DIR}/debian/postrm
    ${CMAKE_CURRENT_LIST_DIR}/debian/triggers ${PROJECT_BINARY_DIR}/debian/conffiles)

include(CPack)
