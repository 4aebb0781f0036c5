# The window of both programs (GTK 3 + WebKitGTK on the host) and the
# installer itself. Only the programs link it: kyctl and the test binaries
# stay free of the toolkit.
include(${CMAKE_CURRENT_LIST_DIR}/embed_page.cmake)

pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)

include(${CMAKE_CURRENT_LIST_DIR}/embed_bridge.cmake)

file(GLOB KY_WINDOW_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/host/window/*.cpp)
add_library(ky_window STATIC ${KY_WINDOW_SOURCES} ${KY_BRIDGE_SCRIPT_CPP})
target_link_libraries(ky_window PUBLIC ky_host PRIVATE ky_page_assets PkgConfig::WEBKIT PkgConfig::GTK3)
ky_warnings(ky_window)
# Snapshots, scripted clicks and quitting for the window checks. Off unless a
# build asks for them (the test presets do): a program built without them
# ignores the variables that drive them.
option(KY_SHELL_TEST_HOOKS "Let KY_SHELL_TEST_SCRIPT drive the window (test builds only)" OFF)
if(KY_SHELL_TEST_HOOKS)
  target_compile_definitions(ky_window PRIVATE KY_SHELL_TEST_HOOKS)
endif()

# The uninstaller's normal mode is its window.
target_link_libraries(ky-uninstaller PRIVATE ky_window)

file(GLOB_RECURSE KY_INSTALLER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/apps/installer/*.cpp)
add_executable(ky-installer ${KY_INSTALLER_SOURCES})
target_link_libraries(ky-installer PRIVATE ky_window)
ky_embed_uninstaller(ky-installer)
set_target_properties(ky-installer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
ky_warnings(ky-installer)
