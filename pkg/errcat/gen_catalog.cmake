# gen_catalog.cmake: turns catalog.tsv into a C++ include holding its text.
#   cmake -DIN=catalog.tsv -DOUT=catalog_data.inc -P gen_catalog.cmake
# The text is embedded as one raw string and parsed when the catalogue is
# first used, so no CMake list handling ever touches the diagnostics (which
# contain semicolons).
if(NOT DEFINED IN OR NOT DEFINED OUT)
  message(FATAL_ERROR "gen_catalog.cmake: IN and OUT are required")
endif()
file(READ "${IN}" catalog_text)
string(FIND "${catalog_text}" ")tavrel_catalog\"" delimiter_at)
if(NOT delimiter_at EQUAL -1)
  message(FATAL_ERROR "${IN}: contains the raw-string delimiter")
endif()
set(generated "// Generated from catalog.tsv by gen_catalog.cmake. Do not edit.\n")
string(APPEND generated "#pragma once\n#include <string_view>\n")
string(APPEND generated "namespace tavrel::errcat::detail {\n")
string(APPEND generated "inline constexpr std::string_view kCatalogText = R\"tavrel_catalog(")
string(APPEND generated "${catalog_text}")
string(APPEND generated ")tavrel_catalog\";\n}  // namespace tavrel::errcat::detail\n")
file(WRITE "${OUT}" "${generated}")
