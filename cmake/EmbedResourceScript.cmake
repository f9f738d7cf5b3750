# Script mode of EmbedResource.cmake: IN (binary file), OUT (.cpp), SYMBOL.
file(READ ${IN} _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _size "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" _bytes "${_bytes}")
file(WRITE ${OUT}.tmp "// Generated from ${IN}; do not edit.\n#include <cstddef>\nnamespace tolvane {\nextern const unsigned char ${SYMBOL}[] = {\n${_bytes}};\nextern const std::size_t ${SYMBOL}_size = ${_size};\n}  // namespace tolvane\n")
file(RENAME ${OUT}.tmp ${OUT})
