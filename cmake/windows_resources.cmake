# Every Windows program gets an application manifest and a version resource,
# compiled by windres from src/platform/win32/resources/ for each target.
enable_language(RC)
set(KY_PROGRAM_VERSION 1.0.0)
string(REPLACE "." "," _commas "${KY_PROGRAM_VERSION},0")
set(KY_PROGRAM_VERSION_COMMAS ${_commas})
set(KY_PROGRAM_VERSION_QUAD ${KY_PROGRAM_VERSION}.0)

function(ky_windows_resources target description)
  set(KY_PROGRAM_NAME ${target})
  set(KY_PROGRAM_DESCRIPTION "${description}")
  set(_folder ${CMAKE_BINARY_DIR}/generated/resources/${target})
  set(KY_PROGRAM_MANIFEST ${_folder}/program.manifest)
  # The crest (scripts/make-media draws it from web/media-src/logo-gold.svg).
  set(KY_PROGRAM_ICON ${CMAKE_SOURCE_DIR}/src/platform/win32/resources/ky-arvendel.ico)
  configure_file(${CMAKE_SOURCE_DIR}/src/platform/win32/resources/program.manifest.in ${KY_PROGRAM_MANIFEST} @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/src/platform/win32/resources/program.rc.in ${_folder}/program.rc @ONLY)
  target_sources(${target} PRIVATE ${_folder}/program.rc)
  set_source_files_properties(${_folder}/program.rc PROPERTIES OBJECT_DEPENDS "${KY_PROGRAM_MANIFEST};${KY_PROGRAM_ICON}")
endfunction()
