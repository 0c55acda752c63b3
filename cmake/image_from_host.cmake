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

add_executable(image_check ${CMAKE_CURRENT_SOURCE_DIR}/host/image_check/image_check.cpp)
target_compile_options(image_check PRIVATE ${FIRMWARE_WARNINGS})
target_link_libraries(image_check PRIVATE image_check_core)

# The image's checks, on one build of it.
function(orvanel_image_checks prefix dir)
    set(elf ${dir}/orvanel.elf)
    add_test(NAME ${prefix}.vector_table COMMAND image_check vectors ${elf})
    add_test(NAME ${prefix}.no_led_module_no_allocator COMMAND image_check absent ${elf})
    add_test(NAME ${prefix}.stack COMMAND image_check stack ${elf})
    add_test(NAME ${prefix}.watched_globals COMMAND image_check watched ${elf})
    add_test(NAME ${prefix}.bin_and_hex COMMAND image_check outputs ${elf} ${dir}/orvanel.bin
        ${dir}/orvanel.hex)
endfunction()
orvanel_image_checks(image ${ORVANEL_IMAGE_DIR})

# The image as its users may build it: at -O0 (Debug), at -O2 (RelWithDebInfo) and by clang, each
# from its preset of CMakePresets.json. Each gets the checks above, the system tests that run the
# image (their instruction counts and cycle figures hold at -Os only, and stay with the release
# image), and a short campaign.
option(ORVANEL_IMAGE_VARIANTS "Also build and test the -O0, -O2 and clang images" ON)
if(NOT ORVANEL_IMAGE_VARIANTS)
    return()
endif()
set(IMAGE_SYSTEM_TESTS
    "Builds/*/Image*:BuildsAndRates/*/Image*:BuildsAndTurns/*/Image*:Scenarios/*/Image_*")
foreach(variant debug o2 clang)
    set(dir ${CMAKE_BINARY_DIR}/image-${variant})
    ExternalProject_Add(orvanel_image_${variant}
        SOURCE_DIR ${PROJECT_SOURCE_DIR}
        BINARY_DIR ${dir}
        CONFIGURE_COMMAND ${CMAKE_COMMAND} -S <SOURCE_DIR> -B <BINARY_DIR> --preset arm-${variant}
            -DORVANEL_LIBC=${ORVANEL_LIBC}
        BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target orvanel
        BUILD_ALWAYS ON
        INSTALL_COMMAND ""
        BUILD_BYPRODUCTS ${dir}/orvanel.elf ${dir}/orvanel.bin ${dir}/orvanel.hex)
    add_dependencies(orvanel_tests orvanel_image_${variant})
    orvanel_image_checks(image_${variant} ${dir})
    add_test(NAME image_${variant}.system COMMAND orvanel_tests --gtest_filter=${IMAGE_SYSTEM_TESTS})
    set_tests_properties(image_${variant}.system PROPERTIES
        ENVIRONMENT ORVANEL_TEST_IMAGE=${dir}/orvanel.elf)
    # A campaign writes only into a directory of its own: the last one's goes first.
    set(out ${CMAKE_BINARY_DIR}/campaign-${variant})
    add_test(NAME image_${variant}.campaign_clear COMMAND ${CMAKE_COMMAND} -E rm -rf ${out})
    add_test(NAME image_${variant}.campaign COMMAND boatsim campaign --runs 24 --duration 5
        --jobs 4 --seed 18 --image ${dir}/orvanel.elf --out ${out})
    set_tests_properties(image_${variant}.campaign_clear PROPERTIES
        FIXTURES_SETUP campaign_${variant})
    set_tests_properties(image_${variant}.campaign PROPERTIES FIXTURES_REQUIRED campaign_${variant})
endforeach()
