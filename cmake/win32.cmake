# The Win32 side of the ports, and the test binary that runs them under Wine.
# GoogleTest for Windows is compiled from Debian's googletest sources in
# /usr/src (the package libgtest-dev pulls in); nothing of it is committed.
file(GLOB KY_WIN32_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/win32/*.cpp)
add_library(ky_win32 STATIC ${KY_WIN32_SOURCES})
target_link_libraries(ky_win32 PUBLIC ky_core)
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
add_library(ky_gtest_win32 STATIC ${KY_GTEST_SOURCE}/src/gtest-all.cc ${KY_GTEST_SOURCE}/src/gtest_main.cc)
target_include_directories(ky_gtest_win32 SYSTEM PUBLIC ${KY_GTEST_SOURCE}/include PRIVATE ${KY_GTEST_SOURCE})
target_compile_options(ky_gtest_win32 PRIVATE -w)

file(GLOB KY_WIN32_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/win32/*_test.cpp)
add_executable(ky_win32_tests ${KY_WIN32_TESTS})
target_link_libraries(ky_win32_tests PRIVATE ky_win32 ky_gtest_win32)
# One file to copy into the Wine prefix: no MinGW runtime DLLs beside it.
target_link_options(ky_win32_tests PRIVATE -static)
