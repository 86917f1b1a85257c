# The desktop build on Linux: GTK 3 + WebKitGTK window, X11 hotkeys, libnotify notifications.
# Left out (with a message) when those libraries are missing; the service builds without them.

set(NIMBREL_WEBSITE_ROOT "https://nimbrel.ru" CACHE STRING
    "Product website: the only site the desktop window opens in the browser (scheme and host, no trailing slash)")
set(NIMBREL_TELEMETRY_URL_DEFAULT "${NIMBREL_WEBSITE_ROOT}/api/telemetry" CACHE STRING
    "Telemetry endpoint the desktop build reports to unless NIMBREL_TELEMETRY_URL is set")
set(NIMBREL_TELEMETRY_TOKEN "" CACHE STRING
    "Shared telemetry token of this build (32 letters, digits, '-' or '_'); empty sends no telemetry")
if(NOT NIMBREL_TELEMETRY_TOKEN STREQUAL "" AND NOT NIMBREL_TELEMETRY_TOKEN MATCHES "^[A-Za-z0-9_-]+$")
  message(FATAL_ERROR "NIMBREL_TELEMETRY_TOKEN must consist of letters, digits, '-' and '_'")
endif()
string(LENGTH "${NIMBREL_TELEMETRY_TOKEN}" _nimbrel_token_len)
if(NOT _nimbrel_token_len EQUAL 0 AND NOT _nimbrel_token_len EQUAL 32)
  message(FATAL_ERROR "NIMBREL_TELEMETRY_TOKEN must be 32 characters long")
endif()
if(NIMBREL_WEBSITE_ROOT MATCHES "/$" OR NOT NIMBREL_WEBSITE_ROOT MATCHES "^https?://[^/]+$")
  message(FATAL_ERROR "NIMBREL_WEBSITE_ROOT must be scheme and host without a trailing slash")
endif()

option(NIMBREL_BUILD_DESKTOP "Build nimbrel-desktop (needs GTK 3, WebKitGTK 4.1, libnotify, X11)" ON)
if(NOT NIMBREL_BUILD_DESKTOP)
  return()
endif()
pkg_check_modules(DESKTOP_UI IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 libnotify x11)
if(NOT DESKTOP_UI_FOUND)
  message(WARNING "GTK/WebKitGTK/libnotify/X11 not found: nimbrel-desktop is left out of this build")
  return()
endif()

file(WRITE ${CMAKE_BINARY_DIR}/generated/nimbrel_desktop_config.h.tmp
  "#pragma once\n"
  "#define NIMBREL_WEBSITE_ROOT \"${NIMBREL_WEBSITE_ROOT}\"\n"
  "#define NIMBREL_TELEMETRY_URL_DEFAULT \"${NIMBREL_TELEMETRY_URL_DEFAULT}\"\n"
  "#define NIMBREL_TELEMETRY_TOKEN_DEFAULT \"${NIMBREL_TELEMETRY_TOKEN}\"\n")
configure_file(${CMAKE_BINARY_DIR}/generated/nimbrel_desktop_config.h.tmp
  ${CMAKE_BINARY_DIR}/generated/nimbrel_desktop_config.h COPYONLY)

file(GLOB NIMBREL_DESKTOP_UI_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/desktop/gtk/*.cpp)
list(REMOVE_ITEM NIMBREL_DESKTOP_UI_SOURCES ${CMAKE_SOURCE_DIR}/src/desktop/gtk/desktop_main.cpp)
add_library(nimbrel_desktop_ui STATIC ${NIMBREL_DESKTOP_UI_SOURCES})
target_compile_options(nimbrel_desktop_ui PRIVATE -Wall -Wextra)
target_link_libraries(nimbrel_desktop_ui PUBLIC nimbrel_core PkgConfig::DESKTOP_UI)

add_executable(nimbrel-desktop ${CMAKE_SOURCE_DIR}/src/desktop/gtk/desktop_main.cpp)
target_link_libraries(nimbrel-desktop PRIVATE nimbrel_desktop_ui)

if(NIMBREL_BUILD_TESTS)
  # Window, bridge and hotkey tests on a virtual X display with a session bus of their own.
  find_program(NIMBREL_XVFB Xvfb)
  find_program(NIMBREL_DBUS_RUN_SESSION dbus-run-session)
  pkg_check_modules(DESKTOP_GIO IMPORTED_TARGET gio-2.0)
  add_executable(nimbrel_notification_catcher ${CMAKE_SOURCE_DIR}/tests/desktop/notification_catcher.cpp)
  target_link_libraries(nimbrel_notification_catcher PRIVATE PkgConfig::DESKTOP_GIO)
  file(GLOB NIMBREL_DESKTOP_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/desktop/test_*.cpp)
  add_executable(nimbrel_desktop_tests ${NIMBREL_DESKTOP_TEST_SOURCES})
  target_link_libraries(nimbrel_desktop_tests PRIVATE nimbrel_desktop_ui GTest::gtest GTest::gtest_main)
  add_dependencies(nimbrel_desktop_tests nimbrel-desktop nimbrel_notification_catcher)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/generated/nimbrel_desktop_test_paths.h CONTENT
    "#pragma once\n#define NIMBREL_DESKTOP_BINARY \"$<TARGET_FILE:nimbrel-desktop>\"\n#define NIMBREL_TEST_ARTIFACTS \"${CMAKE_BINARY_DIR}/artifacts\"\n")
  if(NIMBREL_XVFB AND NIMBREL_DBUS_RUN_SESSION)
    add_test(NAME desktop_under_xvfb
      COMMAND bash ${CMAKE_SOURCE_DIR}/tests/desktop/run.sh $<TARGET_FILE:nimbrel_desktop_tests>
              $<TARGET_FILE:nimbrel_notification_catcher>)
    set_tests_properties(desktop_under_xvfb PROPERTIES TIMEOUT 300)
  else()
    message(WARNING "Xvfb or dbus-run-session missing: the desktop window tests are not registered")
  endif()
endif()
