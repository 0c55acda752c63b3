# Cross toolchain for the STM32F103RB (Cortex-M3): Debian's gcc-arm-none-eabi, or clang for the
# same target (ORVANEL_IMAGE_COMPILER=clang) over the ARM GCC's C library, C++ headers and linker.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(ORVANEL_IMAGE_COMPILER gcc CACHE STRING "Compiler of the image: gcc or clang")
set_property(CACHE ORVANEL_IMAGE_COMPILER PROPERTY STRINGS gcc clang)
# The checks that try a compile see the choice too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVANEL_IMAGE_COMPILER ORVANEL_LIBC)

find_program(ARM_CXX arm-none-eabi-g++ REQUIRED)
find_program(ARM_CC arm-none-eabi-gcc REQUIRED)
find_program(CMAKE_OBJCOPY arm-none-eabi-objcopy REQUIRED)
find_program(CMAKE_SIZE arm-none-eabi-size REQUIRED)

set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(ARM_CPU_FLAGS "-mcpu=cortex-m3 -mthumb")
# Debug says so in its flags (CMake adds -g): the compilers' default of -O0, as users expect.
set(CMAKE_C_FLAGS_DEBUG_INIT "-O0")
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-O0")

if(ORVANEL_IMAGE_COMPILER STREQUAL "gcc")
    set(CMAKE_C_COMPILER ${ARM_CC})
    set(CMAKE_CXX_COMPILER ${ARM_CXX})
    set(CMAKE_ASM_COMPILER ${ARM_CC})
    set(CMAKE_C_FLAGS_INIT "${ARM_CPU_FLAGS}")
    set(CMAKE_CXX_FLAGS_INIT "${ARM_CPU_FLAGS}")
    set(CMAKE_EXE_LINKER_FLAGS_INIT "${ARM_CPU_FLAGS}")
elseif(ORVANEL_IMAGE_COMPILER STREQUAL "clang")
    find_program(ARM_CLANG clang REQUIRED)
    find_program(ARM_CLANGXX clang++ REQUIRED)
    set(CMAKE_C_COMPILER ${ARM_CLANG})
    set(CMAKE_CXX_COMPILER ${ARM_CLANGXX})
    # The headers are those ARM GCC compiles against with the image's C library: its own search
    # list less its compiler headers, which clang has of its own.
    if(DEFINED ORVANEL_LIBC AND ORVANEL_LIBC STREQUAL "newlib-nano")
        set(arm_specs nano.specs)
    else()
        set(arm_specs picolibc.specs)
    endif()
    execute_process(COMMAND ${ARM_CXX} -mcpu=cortex-m3 -mthumb --specs=${arm_specs} -xc++ -E -v -
        INPUT_FILE /dev/null OUTPUT_QUIET ERROR_VARIABLE arm_search RESULT_VARIABLE arm_status)
    execute_process(COMMAND ${ARM_CC} -print-libgcc-file-name
        OUTPUT_VARIABLE arm_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(arm_gcc_dir ${arm_libgcc} DIRECTORY)
    get_filename_component(arm_gcc_dir ${arm_gcc_dir} REALPATH)
    string(REGEX MATCH "<\\.\\.\\.> search starts here:\n(.*)\nEnd of search list" arm_search
        "${arm_search}")
    string(REPLACE "\n" ";" arm_search "${CMAKE_MATCH_1}")
    set(arm_includes "")
    foreach(dir ${arm_search})
        string(STRIP "${dir}" dir)
        get_filename_component(dir ${dir} REALPATH)
        if(NOT dir MATCHES "^${arm_gcc_dir}/")
            string(APPEND arm_includes " -isystem ${dir}")
        endif()
    endforeach()
    if(NOT arm_status EQUAL 0 OR arm_includes STREQUAL "")
        message(FATAL_ERROR "cannot find the headers ${ARM_CXX} uses with ${arm_specs}")
    endif()
    set(CMAKE_C_COMPILER_TARGET thumbv7m-none-eabi)
    set(CMAKE_CXX_COMPILER_TARGET thumbv7m-none-eabi)
    # The ARM GCC's ABI: enums as small as their values, as the C library was built.
    set(clang_flags
        "${ARM_CPU_FLAGS} -mfloat-abi=soft -fshort-enums --sysroot=/usr/lib/arm-none-eabi -nostdinc++")
    set(CMAKE_C_FLAGS_INIT "${clang_flags}${arm_includes}")
    set(CMAKE_CXX_FLAGS_INIT "${clang_flags}${arm_includes}")
    # ARM GCC's driver links: its linker, libgcc and the C library's specs, as for a GCC image.
    # Clang marks its objects' stack non-executable, the library's objects say nothing: the
    # image has no such thing as an executable stack.
    foreach(lang C CXX)
        set(CMAKE_${lang}_LINK_EXECUTABLE
            "${ARM_CXX} ${ARM_CPU_FLAGS} -Wl,-z,noexecstack <CMAKE_${lang}_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
    endforeach()
else()
    message(FATAL_ERROR "ORVANEL_IMAGE_COMPILER must be gcc or clang, not '${ORVANEL_IMAGE_COMPILER}'")
endif()
