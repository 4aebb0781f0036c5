# fmt and nlohmann-json come from Debian. The Windows cross-build uses the
# same headers, header-only, from a staging folder that holds nothing else,
# so no Linux system header leaks into it.
if(KY_PORTABLE_ONLY)
  set(_stage ${CMAKE_BINARY_DIR}/staged-include)
  file(MAKE_DIRECTORY ${_stage})
  foreach(dir fmt nlohmann)
    if(NOT EXISTS ${_stage}/${dir})
      file(CREATE_LINK /usr/include/${dir} ${_stage}/${dir} SYMBOLIC)
    endif()
  endforeach()
  add_library(ky_fmt INTERFACE)
  target_include_directories(ky_fmt SYSTEM INTERFACE ${_stage})
  target_compile_definitions(ky_fmt INTERFACE FMT_HEADER_ONLY=1)
  add_library(ky_json INTERFACE)
  target_include_directories(ky_json SYSTEM INTERFACE ${_stage})
else()
  find_package(fmt REQUIRED)
  find_package(nlohmann_json REQUIRED)
  add_library(ky_fmt INTERFACE)
  # The compiled library: header-only would compile fmt into every file.
  target_link_libraries(ky_fmt INTERFACE fmt::fmt)
  add_library(ky_json INTERFACE)
  target_link_libraries(ky_json INTERFACE nlohmann_json::nlohmann_json)
endif()

# Nearly every file includes the JSON and formatting headers, and every test
# GoogleTest: each target parses them once, not once per file.
function(ky_precompile target)
  target_precompile_headers(${target} PRIVATE
    <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory>
    <optional> <span> <string> <string_view> <vector>
    <nlohmann/json.hpp> <fmt/format.h> ${ARGN})
endfunction()
