# Turns a text file into a C++ source defining `<SYMBOL>_text` (the bytes,
# NUL-terminated) and `<SYMBOL>_size` (the byte count without the NUL) in
# NAMESPACE. GCC 12 has no #embed.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}.\n#include <cstddef>\nnamespace ${NAMESPACE} {\n"
  "extern const char ${SYMBOL}_text[];\nextern const std::size_t ${SYMBOL}_size;\n"
  "const char ${SYMBOL}_text[] = {${body}'\\0'};\n"
  "const std::size_t ${SYMBOL}_size = ${size};\n}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
