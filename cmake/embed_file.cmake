# Turns a file into a C++ source holding its bytes, so that boatsim serves its page from the
# binary and reads nothing from disk at run time. Run as: cmake -DIN=... -DOUT=... -DNAME=... -P
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT}.tmp "// Made by cmake/embed_file.cmake from ${IN}: do not edit.\n#include <cstddef>\n\nextern const unsigned char ${NAME}[] = {\n${bytes}0};\nextern const std::size_t ${NAME}_size = ${size};\n")
file(RENAME ${OUT}.tmp ${OUT})
