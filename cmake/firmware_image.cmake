# Firmware image for the STM32F103RB: orvanel.elf, with orvanel.bin, orvanel.hex and a map.
set(ORVANEL_LIBC picolibc CACHE STRING "C library of the image: picolibc or newlib-nano")
set_property(CACHE ORVANEL_LIBC PROPERTY STRINGS picolibc newlib-nano)

set(DEVICE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/RTE/Device/STM32F103RB)
set(LINKER_SCRIPT ${DEVICE_DIR}/stm32f103rb.ld)
set(STARTUP_SOURCE ${DEVICE_DIR}/startup_stm32f10x_md.cpp)
set(MEMSET_SOURCE ${DEVICE_DIR}/memset.cpp)

# What every object of the image is compiled with; -mcpu and -mthumb come from the toolchain file.
# The optimisation level is the build type's, as CMake sets it: MinSizeRel (the release image)
# -Os, Debug -O0, RelWithDebInfo -O2, Release -O3.
add_library(firmware_flags INTERFACE)
# -g: for gdb, in every build type; the debug sections stay in the ELF and never reach the flash.
target_compile_options(firmware_flags INTERFACE
    -g -ffunction-sections -fdata-sections
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>
    ${FIRMWARE_WARNINGS})
target_include_directories(firmware_flags INTERFACE ${FIRMWARE_INCLUDE_DIRS})

# Link-time optimisation: the drivers' set-up functions, each called once, fold into their caller
# across files, which brings the flash under 4 KB. The code is made at link time, so the link gets
# the compiles' debug information and warnings (and, from CMake, the build type's level). Not for
# Debug, whose code stays as written, nor for clang, whose objects GCC's linker cannot optimise.
option(ORVANEL_LTO "Optimise the image across its files at link time (GCC, not Debug)" ON)
if(ORVANEL_LTO AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(firmware_flags INTERFACE $<$<NOT:$<CONFIG:Debug>>:-flto>)
    target_link_options(firmware_flags INTERFACE
        $<$<NOT:$<CONFIG:Debug>>:-flto -g ${FIRMWARE_WARNINGS}>)
endif()

# The only use of the C library is snprintf of one decimal integer. picolibc's integer-only
# printf is selected at link time by its specs file when this symbol is defined on the command
# line; newlib-nano's printf refers to the allocator, which gets stubs that always fail.
# Clang takes the library's headers from the toolchain file, which found them through the specs.
if(ORVANEL_LIBC STREQUAL "picolibc")
    target_compile_options(firmware_flags INTERFACE
        $<$<CXX_COMPILER_ID:GNU>:--specs=picolibc.specs>)
    target_compile_definitions(firmware_flags INTERFACE PICOLIBC_INTEGER_PRINTF_SCANF)
    target_link_options(firmware_flags INTERFACE
        --specs=picolibc.specs -DPICOLIBC_INTEGER_PRINTF_SCANF)
    set(LIBC_SOURCES)
elseif(ORVANEL_LIBC STREQUAL "newlib-nano")
    target_compile_options(firmware_flags INTERFACE $<$<CXX_COMPILER_ID:GNU>:--specs=nano.specs>)
    target_link_options(firmware_flags INTERFACE --specs=nano.specs)
    set(LIBC_SOURCES ${DEVICE_DIR}/newlib_no_heap.cpp)
else()
    message(FATAL_ERROR "ORVANEL_LIBC must be picolibc or newlib-nano, not '${ORVANEL_LIBC}'")
endif()

# The start-up runs before any static data exists: keep its copy loops as loops, not libc calls.
# memset's own loops, turned into a call of memset, would never end. Clang's -fno-builtin keeps
# it from making such calls.
set_source_files_properties(${STARTUP_SOURCE} ${MEMSET_SOURCE} PROPERTIES COMPILE_OPTIONS
    "$<IF:$<CXX_COMPILER_ID:Clang>,-fno-builtin,-fno-tree-loop-distribute-patterns>")

add_library(girouette OBJECT ${GIROUETTE_SOURCES})
add_library(portak OBJECT ${PORTAK_SOURCES})
# Built with the firmware so that it keeps compiling for the chip, but never linked into it.
add_library(pinor OBJECT ${PINOR_SOURCES})
foreach(module girouette portak pinor)
    target_link_libraries(${module} PRIVATE firmware_flags)
endforeach()

add_executable(orvanel ${ORVANEL_SOURCES} ${STARTUP_SOURCE} ${MEMSET_SOURCE} ${LIBC_SOURCES})
set_target_properties(orvanel PROPERTIES SUFFIX .elf LINK_DEPENDS ${LINKER_SCRIPT})
target_link_libraries(orvanel PRIVATE firmware_flags girouette portak)
target_link_options(orvanel PRIVATE
    -T${LINKER_SCRIPT} -nostartfiles
    -Wl,--gc-sections -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/orvanel.map -Wl,--print-memory-usage)

add_custom_command(TARGET orvanel POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:orvanel> ${CMAKE_CURRENT_BINARY_DIR}/orvanel.bin
    COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:orvanel> ${CMAKE_CURRENT_BINARY_DIR}/orvanel.hex
    COMMAND ${CMAKE_SIZE} $<TARGET_FILE:orvanel>
    BYPRODUCTS ${CMAKE_CURRENT_BINARY_DIR}/orvanel.bin ${CMAKE_CURRENT_BINARY_DIR}/orvanel.hex
    COMMENT "orvanel.bin, orvanel.hex and the size of the image (${ORVANEL_LIBC})"
    VERBATIM)

# The same image with a start-up that leaves .bss as SRAM powered up: the tests show that the
# simulator's power-on SRAM catches a start-up that forgets to clear it. Never flashed.
add_executable(orvanel_bss_unzeroed ${ORVANEL_SOURCES} ${STARTUP_SOURCE} ${MEMSET_SOURCE}
    ${LIBC_SOURCES})
set_target_properties(orvanel_bss_unzeroed PROPERTIES SUFFIX .elf LINK_DEPENDS ${LINKER_SCRIPT})
target_compile_definitions(orvanel_bss_unzeroed PRIVATE ORVANEL_STARTUP_LEAVES_BSS)
target_link_libraries(orvanel_bss_unzeroed PRIVATE firmware_flags girouette portak)
target_link_options(orvanel_bss_unzeroed PRIVATE -T${LINKER_SCRIPT} -nostartfiles -Wl,--gc-sections)
