# The installer carries the uninstaller's built bytes in its read-only data,
# rebuilt whenever the uninstaller changes.
add_executable(ky-uninstaller ${CMAKE_SOURCE_DIR}/src/apps/uninstaller/main.cpp)
target_link_libraries(ky-uninstaller PRIVATE ${KY_PLATFORM_LIBRARY})
set_target_properties(ky-uninstaller PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
if(WIN32)
  ky_load_configuration(ky-uninstaller)
endif()
ky_warnings(ky-uninstaller)

set(KY_UNINSTALLER_BINARY ${CMAKE_BINARY_DIR}/bin/ky-uninstaller${CMAKE_EXECUTABLE_SUFFIX})
# Stripped before it is signed and embedded, its symbols kept beside the build.
include(${CMAKE_CURRENT_LIST_DIR}/strip_program.cmake)
ky_strip_program(ky-uninstaller)

# A release build signs the uninstaller it embeds, as the studio signs the
# installer: given a code-signing certificate and its key (PEM files), the
# built uninstaller is signed in place with Debian's osslsigncode before
# its bytes are taken.
set(KY_SIGNING_CERT "" CACHE FILEPATH "code-signing certificate (PEM) for the embedded uninstaller")
set(KY_SIGNING_KEY "" CACHE FILEPATH "key of KY_SIGNING_CERT (PEM)")
if(KY_SIGNING_CERT AND KY_SIGNING_KEY AND WIN32)
  find_program(KY_OSSLSIGNCODE osslsigncode REQUIRED)
  add_custom_command(TARGET ky-uninstaller POST_BUILD
    COMMAND ${KY_OSSLSIGNCODE} sign -certs ${KY_SIGNING_CERT} -key ${KY_SIGNING_KEY} -n "Ky Arvendel" -h sha256
            -in ${KY_UNINSTALLER_BINARY} -out ${KY_UNINSTALLER_BINARY}.signed
    COMMAND ${CMAKE_COMMAND} -E rename ${KY_UNINSTALLER_BINARY}.signed ${KY_UNINSTALLER_BINARY}
    VERBATIM)
endif()
# Carried as one Zstandard frame (about a third of its size; the programs
# link the decoder anyway) and unpacked by the program that deploys it.
find_program(KY_ZSTD_PROGRAM zstd REQUIRED)
set(KY_UNINSTALLER_FRAME ${CMAKE_BINARY_DIR}/generated/ky-uninstaller.zst)
add_custom_command(OUTPUT ${KY_UNINSTALLER_FRAME}
  COMMAND ${KY_ZSTD_PROGRAM} -19 -q -f ${KY_UNINSTALLER_BINARY} -o ${KY_UNINSTALLER_FRAME}
  DEPENDS ky-uninstaller
  COMMENT "Compressing the uninstaller the programs carry"
  VERBATIM)
include(${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)
ky_embed_file(KY_EMBEDDED_UNINSTALLER_CPP FILE ${KY_UNINSTALLER_FRAME} SYMBOL ky_embedded_uninstaller_frame
              HEADER integration/embedded_uninstaller.h NAMESPACE ky::integration FUNCTION embedded_uninstaller_frame)
add_library(ky_embedded_uninstaller STATIC ${KY_EMBEDDED_UNINSTALLER_CPP} ${KY_UNINSTALLER_FRAME}
            ${CMAKE_SOURCE_DIR}/src/integration/embedded_uninstaller.cpp)
target_link_libraries(ky_embedded_uninstaller PUBLIC ky_core)
ky_warnings(ky_embedded_uninstaller)
add_dependencies(ky_embedded_uninstaller ky-uninstaller)

function(ky_embed_uninstaller target)
  target_link_libraries(${target} PRIVATE ky_embedded_uninstaller)
endfunction()
