# Case tables generated from the system's Unicode character database
# (Debian's unicode-data package), so no table is kept by hand.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(KY_UCD_DIR "/usr/share/unicode" CACHE PATH "Unicode character database folder")
set(KY_UNICODE_TABLES_CPP ${CMAKE_BINARY_DIR}/generated/ky/unicode_tables.cpp)
add_custom_command(
  OUTPUT ${KY_UNICODE_TABLES_CPP}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/cmake/gen_unicode_tables.py
          ${KY_UCD_DIR} ${KY_UNICODE_TABLES_CPP}
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/gen_unicode_tables.py
          ${KY_UCD_DIR}/UnicodeData.txt ${KY_UCD_DIR}/DerivedCoreProperties.txt
  COMMENT "Generating Unicode case tables")
