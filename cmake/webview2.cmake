# The Windows window: the page in WebView2, for ky-installer.exe and the
# uninstaller's window. Needs the WebView2 SDK (scripts/webview2-sdk, from
# NuGet) and Brotli's decoder for MinGW (scripts/mingw-brotli) in the cache;
# without them the build leaves the window out, as it says.
file(STRINGS ${CMAKE_SOURCE_DIR}/scripts/webview2-sdk _sdk_version_line REGEX "^version=")
string(REPLACE "version=" "" KY_WEBVIEW2_VERSION "${_sdk_version_line}")
set(KY_WEBVIEW2_SDK ${KY_MINGW_CACHE}/webview2/${KY_WEBVIEW2_VERSION})
set(KY_WEBVIEW2_LOADER ${KY_WEBVIEW2_SDK}/build/native/x64/WebView2Loader.dll)

if(NOT EXISTS ${KY_WEBVIEW2_SDK}/build/native/include/WebView2.h OR NOT EXISTS ${KY_WEBVIEW2_LOADER}
   OR NOT EXISTS ${KY_MINGW_CACHE}/brotli/lib/brotli.a)
  message(STATUS "The WebView2 SDK ${KY_WEBVIEW2_VERSION} or the MinGW Brotli is not in ${KY_MINGW_CACHE}: "
                 "no ky-installer.exe, and ky-uninstaller.exe without its window (scripts/setup windows)")
  target_compile_definitions(ky-uninstaller PRIVATE KY_WITHOUT_WINDOW)
  # The installer's own program needs the window: compiled only, so that the
  # cross-compiler keeps checking it.
  add_library(ky_apps_check STATIC ${CMAKE_SOURCE_DIR}/src/apps/installer/main.cpp)
  target_link_libraries(ky_apps_check PUBLIC ky_core)
  ky_warnings(ky_apps_check)
  return()
endif()

include(${CMAKE_SOURCE_DIR}/cmake/embed_page.cmake)
include(${CMAKE_SOURCE_DIR}/cmake/embed_bridge.cmake)

# WebView2.h includes <EventToken.h>; MinGW has it as <eventtoken.h>, and
# Linux file names are case-sensitive.
set(_webview2_include ${CMAKE_BINARY_DIR}/generated/webview2)
file(WRITE ${_webview2_include}/EventToken.h.in "#include <eventtoken.h>\n")
configure_file(${_webview2_include}/EventToken.h.in ${_webview2_include}/EventToken.h COPYONLY)

# The loader's bytes travel inside each program (see loader.h): no static
# loader (it does not link with MinGW) and no DLL beside the program.
ky_embed_file(KY_EMBEDDED_LOADER_CPP FILE ${KY_WEBVIEW2_LOADER} SYMBOL ky_webview2_loader
              HEADER platform/win32/window/loader.h NAMESPACE ky::platform::win32 FUNCTION embedded_webview2_loader)

file(GLOB _window_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/win32/window/*.cpp)
function(ky_window_library name)
  add_library(${name} STATIC ${_window_sources} ${KY_BRIDGE_SCRIPT_CPP} ${KY_EMBEDDED_LOADER_CPP})
  target_include_directories(${name} SYSTEM PRIVATE ${KY_WEBVIEW2_SDK}/build/native/include ${_webview2_include})
  target_link_libraries(${name} PUBLIC ky_win32 PRIVATE ky_page_assets)
  target_link_libraries(${name} PUBLIC ole32 oleaut32 shell32 shlwapi user32 uuid)
  ky_warnings(${name})
  # COM interfaces have no virtual destructor by design: an object goes
  # through its own Release(), never through a delete of the interface.
  target_compile_options(${name} PRIVATE -Wno-non-virtual-dtor)
endfunction()
ky_window_library(ky_window_win32)
# The window with its test switches (messages to a file instead of a box),
# for the test copy of the installer only: what a player runs has none.
ky_window_library(ky_window_win32_test_hooks)
target_compile_definitions(ky_window_win32_test_hooks PRIVATE KY_WEBVIEW2_TEST_HOOKS)

target_link_libraries(ky-uninstaller PRIVATE ky_window_win32)

file(GLOB_RECURSE _installer_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/apps/installer/*.cpp)
add_executable(ky-installer ${_installer_sources})
ky_load_configuration(ky-installer)
target_link_libraries(ky-installer PRIVATE ky_window_win32)
ky_embed_uninstaller(ky-installer)
ky_strip_program(ky-installer)
target_link_options(ky-installer PRIVATE -static -mwindows)
set_target_properties(ky-installer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
ky_warnings(ky-installer)
# Its manifest declares per-monitor DPI awareness (v2) before any window
# exists, as the other programs' do.
ky_windows_resources(ky-installer "Instalador de Ky Arvendel")
# The resource tests read its manifest beside the others.
add_dependencies(ky_win32_tests ky-installer)

# The tests' copy of the installer, outside bin/: the same program over the
# window with its test switches.
add_executable(ky-installer-test-hooks ${_installer_sources})
target_link_libraries(ky-installer-test-hooks PRIVATE ky_window_win32_test_hooks)
ky_embed_uninstaller(ky-installer-test-hooks)
target_link_options(ky-installer-test-hooks PRIVATE -static -mwindows)
set_target_properties(ky-installer-test-hooks PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
ky_warnings(ky-installer-test-hooks)
ky_windows_resources(ky-installer-test-hooks "Instalador de Ky Arvendel (copia de pruebas)")

# The uninstaller's test copy, for the window's end: its data removed once
# the browser has let go of it.
add_executable(ky-uninstaller-test-hooks ${CMAKE_SOURCE_DIR}/src/apps/uninstaller/main.cpp)
target_link_libraries(ky-uninstaller-test-hooks PRIVATE ky_win32 ky_window_win32_test_hooks)
target_link_options(ky-uninstaller-test-hooks PRIVATE -static -mwindows)
set_target_properties(ky-uninstaller-test-hooks PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
ky_warnings(ky-uninstaller-test-hooks)
ky_windows_resources(ky-uninstaller-test-hooks "Desinstalador de Ky Arvendel (copia de pruebas)")

# The SDK's licence asks that its notice travel with the programs in binary
# form: it is copied beside them.
add_custom_command(TARGET ky-installer POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KY_WEBVIEW2_SDK}/LICENSE.txt
          ${CMAKE_BINARY_DIR}/bin/WebView2-LICENSE.txt
  VERBATIM)

# The tests' double of WebView2's loader and runtime (tests/win32/loader_double),
# which the test copy loads in place of the real loader: never shipped. Its
# objects derive from stubs generated from the SDK's header, so every method
# the window does not use answers E_NOTIMPL and says so in the transcript.
set(_double_dir ${CMAKE_SOURCE_DIR}/tests/win32/loader_double)
set(_double_generated ${CMAKE_BINARY_DIR}/generated/loader_double)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(OUTPUT ${_double_generated}/webview2_stubs.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_double_generated}
  COMMAND Python3::Interpreter ${_double_dir}/stub_interfaces.py ${KY_WEBVIEW2_SDK}/build/native/include/WebView2.h
          ${_double_generated}/webview2_stubs.h
          ICoreWebView2Environment5 ICoreWebView2Controller3 ICoreWebView2 ICoreWebView2Settings9
          ICoreWebView2WebResourceRequestedEventArgs ICoreWebView2WebResourceRequest ICoreWebView2WebResourceResponse
          ICoreWebView2NavigationStartingEventArgs ICoreWebView2NewWindowRequestedEventArgs
          ICoreWebView2WebMessageReceivedEventArgs ICoreWebView2ProcessFailedEventArgs
          ICoreWebView2MoveFocusRequestedEventArgs ICoreWebView2BrowserProcessExitedEventArgs
          ICoreWebView2NavigationCompletedEventArgs
  DEPENDS ${_double_dir}/stub_interfaces.py ${KY_WEBVIEW2_SDK}/build/native/include/WebView2.h
  COMMENT "Generating the loader double's interface stubs"
  VERBATIM)
file(GLOB _double_sources CONFIGURE_DEPENDS ${_double_dir}/*.cpp)
add_library(ky_webview2_loader_double SHARED ${_double_sources} ${_double_generated}/webview2_stubs.h)
set_target_properties(ky_webview2_loader_double PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_include_directories(ky_webview2_loader_double SYSTEM PRIVATE ${KY_WEBVIEW2_SDK}/build/native/include
                           ${_webview2_include} ${_double_generated})
target_compile_definitions(ky_webview2_loader_double PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                           _WIN32_WINNT=0x0A00)
target_link_libraries(ky_webview2_loader_double PRIVATE ole32 user32 uuid)
target_link_options(ky_webview2_loader_double PRIVATE -static)
ky_warnings(ky_webview2_loader_double)
target_compile_options(ky_webview2_loader_double PRIVATE -Wno-non-virtual-dtor)
add_dependencies(ky-installer-test-hooks ky_webview2_loader_double)
add_dependencies(ky-uninstaller-test-hooks ky_webview2_loader_double)

# The window's own rules that need no runtime, beside the port tests.
target_sources(ky_win32_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/win32/window/user_data_folder_test.cpp)
target_link_libraries(ky_win32_tests PRIVATE ky_window_win32)
