# The firmware image, built with the cross toolchain as part of the host build, and checked.
find_program(ORVANEL_ARM_CXX arm-none-eabi-g++)
if(NOT ORVANEL_ARM_CXX)
    message(STATUS "arm-none-eabi-g++ not found: the firmware image and its checks are skipped")
    return()
endif()

set(ORVANEL_LIBC picolibc CACHE STRING "C library of the image: picolibc or newlib-nano")
set_property(CACHE ORVANEL_LIBC PROPERTY STRINGS picolibc newlib-nano)
set(ORVANEL_IMAGE_DIR ${CMAKE_BINARY_DIR}/image)

include(ExternalProject)
ExternalProject_Add(orvanel_image
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${ORVANEL_IMAGE_DIR}
    CMAKE_ARGS
        -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/arm-none-eabi.cmake
        -DCMAKE_BUILD_TYPE=MinSizeRel
        -DORVANEL_LIBC=${ORVANEL_LIBC}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS
        ${ORVANEL_IMAGE_DIR}/orvanel.elf ${ORVANEL_IMAGE_DIR}/orvanel.bin
        ${ORVANEL_IMAGE_DIR}/orvanel.hex ${ORVANEL_IMAGE_DIR}/orvanel_bss_unzeroed.elf)

file(GLOB IMAGE_CHECK_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/host/image_check/*.cpp)
add_executable(image_check ${IMAGE_CHECK_SOURCES})
target_compile_options(image_check PRIVATE ${FIRMWARE_WARNINGS})

set(IMAGE_ELF ${ORVANEL_IMAGE_DIR}/orvanel.elf)
add_test(NAME image.vector_table COMMAND image_check vectors ${IMAGE_ELF})
add_test(NAME image.no_led_module_no_allocator COMMAND image_check absent ${IMAGE_ELF})
add_test(NAME image.stack COMMAND image_check stack ${IMAGE_ELF})
add_test(NAME image.watched_globals COMMAND image_check watched ${IMAGE_ELF})
add_test(NAME image.bin_and_hex COMMAND image_check outputs ${IMAGE_ELF}
    ${ORVANEL_IMAGE_DIR}/orvanel.bin ${ORVANEL_IMAGE_DIR}/orvanel.hex)
