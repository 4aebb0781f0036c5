# The Win32 side of the ports, and the test binary that runs them under Wine.
# GoogleTest for Windows is compiled from Debian's googletest sources in
# /usr/src (the package libgtest-dev pulls in); nothing of it is committed.
file(GLOB KY_WIN32_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/win32/*.cpp
                                              ${CMAKE_SOURCE_DIR}/src/platform/curl/*.cpp)
add_library(ky_win32 STATIC ${KY_WIN32_SOURCES})
target_link_libraries(ky_win32 PUBLIC ky_core PRIVATE ky_libcurl)
target_compile_definitions(ky_win32 PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
target_link_libraries(ky_win32 PUBLIC advapi32 crypt32 shell32 ole32 uuid normaliz ws2_32 bcrypt)
# The portable code reaches the system through the ports defined here, so
# the two archives need each other; CMake repeats them on the link line.
target_link_libraries(ky_core INTERFACE ky_win32)
ky_warnings(ky_win32)

set(KY_GTEST_SOURCE /usr/src/googletest/googletest)
if(NOT EXISTS ${KY_GTEST_SOURCE}/src/gtest-all.cc)
  message(FATAL_ERROR "GoogleTest sources missing in ${KY_GTEST_SOURCE}: run scripts/setup")
endif()
set(KY_GMOCK_SOURCE /usr/src/googletest/googlemock)
add_library(ky_gtest_win32 STATIC ${KY_GTEST_SOURCE}/src/gtest-all.cc ${KY_GTEST_SOURCE}/src/gtest_main.cc
                                  ${KY_GMOCK_SOURCE}/src/gmock-all.cc)
target_include_directories(ky_gtest_win32 SYSTEM PUBLIC ${KY_GTEST_SOURCE}/include ${KY_GMOCK_SOURCE}/include
                           PRIVATE ${KY_GTEST_SOURCE} ${KY_GMOCK_SOURCE})
target_compile_options(ky_gtest_win32 PRIVATE -w)

file(GLOB KY_WIN32_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/win32/*_test.cpp)
add_executable(ky_win32_tests ${KY_WIN32_TESTS})
target_link_libraries(ky_win32_tests PRIVATE ky_win32 ky_gtest_win32)
# One file to copy into the Wine prefix: no MinGW runtime DLLs beside it.
target_link_options(ky_win32_tests PRIVATE -static)
target_link_libraries(ky_win32_tests PRIVATE version)

# The child the launch tests start, beside the test binary.
add_executable(ky_win32_child ${CMAKE_SOURCE_DIR}/tests/win32/child/child_main.cpp)
target_compile_definitions(ky_win32_child PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_options(ky_win32_child PRIVATE -static)
target_link_libraries(ky_win32_child PRIVATE shell32)
add_dependencies(ky_win32_tests ky_win32_child)

# Every Windows program carries a load configuration that keeps the DLLs
# it imports to System32 (src/platform/win32/program/load_configuration.cpp);
# GNU ld does not point the directory at it, so the build does, right after
# linking and before anything signs or embeds the program.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
function(ky_load_configuration target)
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src/platform/win32/program/load_configuration.cpp)
  # Nothing in the program names the record: kept through --gc-sections.
  target_link_options(${target} PRIVATE -Wl,--require-defined=_load_config_used)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/cmake/set_load_configuration.py ${CMAKE_NM} $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()

# The Windows programs: kyctl.exe with every subcommand, carrying the
# uninstaller it deploys; ky-uninstaller.exe with its cleanup mode, which in
# its normal mode says that this build has no window.
file(GLOB _kyctl_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/apps/kyctl/*.cpp)
add_executable(kyctl ${_kyctl_sources})
ky_load_configuration(kyctl)
set(KY_PLATFORM_LIBRARY ky_win32)
include(${CMAKE_SOURCE_DIR}/cmake/embed_uninstaller.cmake)
ky_embed_uninstaller(kyctl)
ky_strip_program(kyctl)
target_link_options(ky-uninstaller PRIVATE -mwindows)
include(${CMAKE_SOURCE_DIR}/cmake/windows_resources.cmake)
ky_windows_resources(kyctl "Herramienta de Ky Arvendel")
ky_windows_resources(ky-uninstaller "Desinstalador de Ky Arvendel")
# The tests find both programs beside them.
add_dependencies(ky_win32_tests kyctl ky-uninstaller)
foreach(_program kyctl ky-uninstaller)
  target_link_libraries(${_program} PRIVATE ky_win32)
  target_link_options(${_program} PRIVATE -static)
  ky_warnings(${_program})
endforeach()

# The window (WebView2) when its SDK and the MinGW Brotli are in the cache;
# otherwise the uninstaller says it has no window and the installer's
# program is only compiled.
include(${CMAKE_SOURCE_DIR}/cmake/webview2.cmake)

# Every unit test, built for Windows and run under Wine beside the port
# tests, but those of the host's own stand-ins (tests/unit/platform/host/)
# and the files whose first line says "// Host only: <why>". A single test
# that holds the host's answers says so in its body (support/host_only.h)
# and is reported skipped there.
file(GLOB_RECURSE _unit_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*_test.cpp)
list(FILTER _unit_tests EXCLUDE REGEX "/tests/unit/platform/host/")
set(_portable_unit_tests "")
foreach(_test IN LISTS _unit_tests)
  # A first line edited later must take the file in or out again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_test})
  file(STRINGS ${_test} _host_only LIMIT_COUNT 1 REGEX "^// Host only: ")
  if(NOT _host_only)
    list(APPEND _portable_unit_tests ${_test})
  endif()
endforeach()
add_executable(ky_portable_tests ${_portable_unit_tests}
               ${CMAKE_SOURCE_DIR}/tests/support/temp_dir.cpp ${CMAKE_SOURCE_DIR}/tests/support/tar_builder.cpp)
target_include_directories(ky_portable_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(ky_portable_tests PRIVATE KY_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                           KY_CONFIGURED_LOG_ENTROPY="${KY_LOG_ENTROPY}")
target_link_libraries(ky_portable_tests PRIVATE ky_win32 ky_gtest_win32)
target_link_options(ky_portable_tests PRIVATE -static)

# Writes a shortcut for the Wine run's hand-made installation.
add_executable(ky_win32_shortcut ${CMAKE_SOURCE_DIR}/tests/win32/child/shortcut_main.cpp)
target_link_libraries(ky_win32_shortcut PRIVATE ky_win32)
target_link_options(ky_win32_shortcut PRIVATE -static)

# Trusts a test CA in the Wine prefix's own root store.
add_executable(ky_win32_trust ${CMAKE_SOURCE_DIR}/tests/win32/child/trust_main.cpp)
target_compile_definitions(ky_win32_trust PRIVATE WIN32_LEAN_AND_MEAN)
target_link_libraries(ky_win32_trust PRIVATE crypt32)
target_link_options(ky_win32_trust PRIVATE -static)

# The test programs at -O2: at -Os GCC 12 emits std::type_info::operator==
# out of line in every file that compares types (GoogleTest's do), which
# then collides with libstdc++'s own definition when linked statically.
foreach(_test ky_gtest_win32 ky_win32_tests ky_portable_tests ky_win32_child ky_win32_shortcut ky_win32_trust)
  target_compile_options(${_test} PRIVATE -O2)
endforeach()
