# The firmware's build id for the host build: one SHA-256 over the firmware's sources, each file's
# path and digest in path order, written as a C++ source for boatsim --version. Run with -P:
#   -DROOT=<source dir> -DOUT=<file.cpp>
# The file is rewritten only when the id changes, so that an unchanged firmware rebuilds nothing.
set(listing "")
file(GLOB_RECURSE files RELATIVE ${ROOT}
    ${ROOT}/Application/* ${ROOT}/Services/* ${ROOT}/Pilotes/* ${ROOT}/MyDrivers/* ${ROOT}/RTE/*)
list(SORT files)
foreach(f ${files})
    file(SHA256 ${ROOT}/${f} digest)
    string(APPEND listing "${f} ${digest}\n")
endforeach()
string(SHA256 id "${listing}")
set(text "// Written by cmake/sources_id.cmake: the SHA-256 of the firmware's sources.\n#include \"build_id.h\"\n\nconst char *boatsim::host_firmware_sources_id() {\n    return \"${id}\";\n}\n")
if(EXISTS ${OUT})
    file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
    file(WRITE ${OUT} "${text}")
endif()
