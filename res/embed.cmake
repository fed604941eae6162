# Turns the compiled .res into a C++ byte array.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Generated from zentiq-update.res; do not edit.\n#include <cstddef>\n"
  "extern const unsigned char kZentiqResData[];\nextern const std::size_t kZentiqResSize;\n"
  "alignas(4) const unsigned char kZentiqResData[] = {\n${bytes}0};\n"
  "const std::size_t kZentiqResSize = ${size};\n")
