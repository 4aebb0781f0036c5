# The programs a player gets carry no symbols (a third of their size): each
# is stripped once linked, and its symbols kept in symbols/NAME.debug beside
# the build, linked to the program by name and checksum, for reading crash
# reports. Only the Windows programs; the host's keep theirs.
include_guard(GLOBAL)

function(ky_strip_program target)
  if(NOT WIN32)
    return()
  endif()
  set(_symbols ${CMAKE_BINARY_DIR}/symbols)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_symbols}
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${_symbols}/$<TARGET_FILE_NAME:${target}>.debug
    COMMAND ${CMAKE_STRIP} --strip-all $<TARGET_FILE:${target}>
    COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=${_symbols}/$<TARGET_FILE_NAME:${target}>.debug $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
