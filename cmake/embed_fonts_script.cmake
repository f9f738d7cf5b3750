# Script mode: writes OUTPUT, a C++ source defining tolvane::embedded_fonts() from FONTS, a
# "|"-separated list of "name=path".
string(REPLACE "|" ";" _fonts "${FONTS}")
set(_arrays "")
set(_table "")
set(_index 0)
foreach(_font IN LISTS _fonts)
  string(REGEX REPLACE "=.*$" "" _name "${_font}")
  string(REGEX REPLACE "^[^=]*=" "" _file "${_font}")
  file(READ "${_file}" _hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n" _bytes "${_bytes}")
  string(APPEND _arrays "alignas(16) const unsigned char font_${_index}[] = {\n${_bytes}};\n\n")
  string(APPEND _table "    {\"${_name}\", {font_${_index}, sizeof(font_${_index})}},\n")
  math(EXPR _index "${_index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated at build time from the font files; do not edit.
#include \"tolvane/common/settings/embedded_fonts.hpp\"

namespace tolvane {

namespace {

${_arrays}const EmbeddedFont fonts[] = {
${_table}};

}  // namespace

std::span<const EmbeddedFont> embedded_fonts() { return fonts; }

}  // namespace tolvane
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
