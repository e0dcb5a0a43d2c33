# The daemon's own system services: the console user and sleep/wake through logind,
# service advertising through Avahi, starting programs as the console user, and the power
# watcher over them. Only qndd needs them: clients and plug-ins load libQuenraDevice
# without them (included by daemon/CMakeLists.txt).
set(QNDD_SERVICES ${CMAKE_CURRENT_LIST_DIR})

# Starting a program as a child (plug-ins, the notifier, the updater's installer): on its own,
# so that the updater gets it without the daemon's bus and advertising libraries.
add_library(qndchildlaunch STATIC ${QNDD_SERVICES}/src/ChildLaunch.cpp)
target_include_directories(qndchildlaunch PUBLIC ${QNDD_SERVICES}/include)
target_link_libraries(qndchildlaunch PUBLIC qndusb)

add_library(qnddservices STATIC
    ${QNDD_SERVICES}/src/ConsoleUser.cpp
    ${QNDD_SERVICES}/src/PowerEvents.cpp
    ${QNDD_SERVICES}/src/PowerNotificationWatcher.cpp
    ${QNDD_SERVICES}/src/ServiceAdvertiser.cpp
    ${QNDD_SERVICES}/src/UserLaunch.cpp)
target_include_directories(qnddservices PUBLIC ${QNDD_SERVICES}/include)
pkg_check_modules(QNDD_SERVICES_AVAHI REQUIRED IMPORTED_TARGET avahi-client)
target_link_libraries(qnddservices PUBLIC QuenraDevice qndchildlaunch qndsdbus
                                   PRIVATE PkgConfig::QND_DAEMON_SYSTEMD PkgConfig::QNDD_SERVICES_AVAHI)

file(GLOB QNDD_SERVICES_TESTS CONFIGURE_DEPENDS ${QNDD_SERVICES}/tests/*Test.cpp)
qnd_add_gtest(NAME daemon_services_tests SOURCES ${QNDD_SERVICES_TESTS} LIBS qnddservices)
if(TARGET daemon_services_tests)
  # The sleep and advertising tests play logind and avahi-daemon on a private bus.
  pkg_check_modules(QNDD_SERVICES_DBUS REQUIRED IMPORTED_TARGET dbus-1)
  target_include_directories(daemon_services_tests PRIVATE ${QNDD_SERVICES}/tests ${PROJECT_SOURCE_DIR}/framework/tests)
  target_link_libraries(daemon_services_tests PRIVATE PkgConfig::QND_DAEMON_SYSTEMD PkgConfig::QNDD_SERVICES_DBUS)
endif()
