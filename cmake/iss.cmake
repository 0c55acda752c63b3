# The instruction-set simulator: the firmware image itself, run on a Cortex-M3 core (Unicorn)
# over the virtual chip.
find_package(PkgConfig REQUIRED)
pkg_check_modules(UNICORN REQUIRED IMPORTED_TARGET unicorn)

file(GLOB ISS_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/host/iss/src/*.cpp)
add_library(iss STATIC ${ISS_SOURCES})
target_include_directories(iss PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/host/iss/include)
target_compile_options(iss PRIVATE ${FIRMWARE_WARNINGS})
target_link_libraries(iss PUBLIC vchip PkgConfig::UNICORN)

# The tests that run the real image find it here; they are skipped when it was not built.
if(TARGET orvanel_image)
    add_dependencies(orvanel_tests orvanel_image)
    target_compile_definitions(orvanel_tests PRIVATE ORVANEL_IMAGE_ELF="${ORVANEL_IMAGE_DIR}/orvanel.elf")
    target_compile_definitions(orvanel_tests PRIVATE
        ORVANEL_BSS_UNZEROED_ELF="${ORVANEL_IMAGE_DIR}/orvanel_bss_unzeroed.elf")
endif()

# boatsim runs the image with --image.
target_link_libraries(boatsim_lib PUBLIC iss)
