# The probe programs, built with the cross toolchain as a project of their own (host/probes), for
# the tests that run them on the instruction-set simulator. Never linked into the boat's image.
find_program(ORVANEL_PROBES_ARM_CXX arm-none-eabi-g++)
if(NOT ORVANEL_PROBES_ARM_CXX)
    message(STATUS "arm-none-eabi-g++ not found: the probe programs and their tests are skipped")
    return()
endif()

set(ORVANEL_PROBES_DIR ${CMAKE_BINARY_DIR}/probes)
include(ExternalProject)
ExternalProject_Add(orvanel_probes
    SOURCE_DIR ${PROJECT_SOURCE_DIR}/host/probes
    BINARY_DIR ${ORVANEL_PROBES_DIR}
    CMAKE_ARGS
        -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/arm-none-eabi.cmake
        -DCMAKE_BUILD_TYPE=MinSizeRel
    BUILD_ALWAYS ON
    INSTALL_COMMAND "")
add_dependencies(orvanel_tests orvanel_probes)
target_compile_definitions(orvanel_tests PRIVATE ORVANEL_PROBES_DIR="${ORVANEL_PROBES_DIR}")
