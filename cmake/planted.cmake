# Firmware with a planted fault (tools/planted.txt), for the campaign's tests only: each variant is
# a copy of the sources made in the build tree by tools/plant, never an edit of the sources. Host
# builds: boatsim_planted_NAME and checked_run_planted_NAME; with the image build, planted_NAME.elf.
# tools/mutate turns them off: a mutant may change the very text a planted edit looks for.
option(ORVANEL_PLANTED "Build the planted-fault variants of the firmware and their tests" ON)
if(NOT ORVANEL_PLANTED)
    return()
endif()
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
    message(STATUS "python3 not found: the planted-fault variants are left out")
    return()
endif()
set(PLANT ${CMAKE_CURRENT_SOURCE_DIR}/tools/plant)
set(PLANTED_LIST ${CMAKE_CURRENT_SOURCE_DIR}/tools/planted.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PLANTED_LIST})
execute_process(COMMAND ${Python3_EXECUTABLE} ${PLANT} --names ${PLANTED_LIST}
    OUTPUT_VARIABLE PLANTED_NAMES RESULT_VARIABLE planted_status)
if(NOT planted_status EQUAL 0)
    message(FATAL_ERROR "tools/planted.txt cannot be read")
endif()
string(REPLACE "\n" ";" PLANTED_NAMES "${PLANTED_NAMES}")
list(FILTER PLANTED_NAMES EXCLUDE REGEX "^$")

file(GLOB_RECURSE PLANTED_INPUTS CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/Application/* ${CMAKE_CURRENT_SOURCE_DIR}/Services/*
    ${CMAKE_CURRENT_SOURCE_DIR}/Pilotes/* ${CMAKE_CURRENT_SOURCE_DIR}/MyDrivers/*
    ${CMAKE_CURRENT_SOURCE_DIR}/RTE/*)
set(PLANTED_HOST_SOURCES ${ORVANEL_SOURCES} ${GIROUETTE_SOURCES} ${PORTAK_SOURCES})
set(PLANTED_TOOLS)

foreach(name ${PLANTED_NAMES})
    set(tree ${CMAKE_BINARY_DIR}/planted/${name})
    set(copies)
    foreach(source ${PLANTED_HOST_SOURCES})
        list(APPEND copies ${tree}/${source})
    endforeach()
    # Made once here too: the image's own configure step needs the tree to be there.
    if(NOT EXISTS ${tree}/CMakeLists.txt)
        execute_process(COMMAND ${Python3_EXECUTABLE} ${PLANT} ${PLANTED_LIST} ${name} ${tree})
    endif()
    add_custom_command(OUTPUT ${copies}
        COMMAND ${Python3_EXECUTABLE} ${PLANT} ${PLANTED_LIST} ${name} ${tree}
        DEPENDS ${PLANT} ${PLANTED_LIST} ${PLANTED_INPUTS}
        COMMENT "Planting ${name} in a copy of the firmware")
    add_custom_target(planted_${name}_tree DEPENDS ${copies})

    add_library(planted_${name}_firmware OBJECT ${copies})
    set(includes)
    foreach(dir ${FIRMWARE_INCLUDE_DIRS})
        file(RELATIVE_PATH relative ${CMAKE_CURRENT_SOURCE_DIR} ${dir})
        list(APPEND includes ${tree}/${relative})
    endforeach()
    target_include_directories(planted_${name}_firmware PRIVATE ${includes})
    target_compile_definitions(planted_${name}_firmware PRIVATE ORVANEL_VIRTUAL_CHIP)
    target_compile_options(planted_${name}_firmware PRIVATE -funsigned-char ${FIRMWARE_WARNINGS})
    target_link_libraries(planted_${name}_firmware PRIVATE vchip)
    set_source_files_properties(${tree}/Application/principal.cpp PROPERTIES
        COMPILE_DEFINITIONS main=orvanel_main)

    # The planted objects come first on the link line, so the archive's own firmware is never
    # pulled in.
    add_executable(checked_run_planted_${name} ${CMAKE_CURRENT_SOURCE_DIR}/host/campaign/checked_run.cpp
        $<TARGET_OBJECTS:planted_${name}_firmware>)
    target_link_libraries(checked_run_planted_${name} PRIVATE orvanel_campaign CLI11::CLI11)
    add_executable(boatsim_planted_${name} $<TARGET_OBJECTS:planted_${name}_firmware>)
    target_link_libraries(boatsim_planted_${name} PRIVATE boatsim_cli)
    list(APPEND PLANTED_TOOLS checked_run_planted_${name} boatsim_planted_${name})

    if(ORVANEL_WITH_IMAGE AND TARGET orvanel_image)
        include(ExternalProject)
        ExternalProject_Add(planted_${name}_image
            SOURCE_DIR ${tree}
            BINARY_DIR ${CMAKE_BINARY_DIR}/planted/${name}-image
            CMAKE_ARGS
                -DCMAKE_TOOLCHAIN_FILE=${tree}/cmake/arm-none-eabi.cmake
                -DCMAKE_BUILD_TYPE=MinSizeRel
                -DORVANEL_LIBC=${ORVANEL_LIBC}
            BUILD_ALWAYS ON
            INSTALL_COMMAND ${CMAKE_COMMAND} -E copy_if_different
                <BINARY_DIR>/orvanel.elf ${CMAKE_BINARY_DIR}/planted_${name}.elf
            DEPENDS planted_${name}_tree
            BUILD_BYPRODUCTS ${CMAKE_BINARY_DIR}/planted_${name}.elf)
        list(APPEND PLANTED_TOOLS planted_${name}_image)
        set(PLANTED_IMAGES ON)
    endif()
endforeach()
add_dependencies(orvanel_tests ${PLANTED_TOOLS})
target_compile_definitions(orvanel_tests PRIVATE ORVANEL_PLANTED_VARIANTS)
if(PLANTED_IMAGES)
    target_compile_definitions(orvanel_tests PRIVATE ORVANEL_PLANTED_IMAGES)
endif()
