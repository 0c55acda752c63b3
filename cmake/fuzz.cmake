# libFuzzer targets for what the program reads from outside: scenario files, ELF images (the
# simulator's loader and image_check's), and a gdb client's bytes. Each also runs as a test, a
# fixed number of inputs from a fixed seed, so the sanitizer build tries them on every run.
#
#   build/host-sanitize/fuzz_scenario -jobs=4 -workers=4 -max_total_time=3600 \
#       build/host-sanitize/fuzz/scenario host/fuzz/corpus/scenario
option(ORVANEL_FUZZ "Build the libFuzzer targets and run each briefly as a test (clang only)" OFF)
if(NOT ORVANEL_FUZZ)
    return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORVANEL_FUZZ needs clang's libFuzzer: configure with "
                        "-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
endif()
if(NOT ORVANEL_SANITIZE)
    message(FATAL_ERROR "ORVANEL_FUZZ goes with ORVANEL_SANITIZE: a fault nobody sees is no find")
endif()

set(ORVANEL_FUZZ_RUNS 20000 CACHE STRING "Inputs each fuzz test tries")

# The readers under test report the paths they take, for libFuzzer to steer by. The core and
# the chip are left out: instrumented, a reset of the core costs a hundred times more, and what
# they do with good input is the other tests' work.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/host/board/src/scenario.cpp
                            ${CMAKE_CURRENT_SOURCE_DIR}/host/iss/src/image.cpp
                            ${CMAKE_CURRENT_SOURCE_DIR}/host/iss/src/gdb_server.cpp
                            PROPERTIES COMPILE_OPTIONS -fsanitize=fuzzer-no-link)

set(FUZZ_DIR ${CMAKE_CURRENT_SOURCE_DIR}/host/fuzz)
function(orvanel_fuzz_target name)
    add_executable(fuzz_${name} ${FUZZ_DIR}/${name}_fuzz.cpp ${ARGN})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer ${FIRMWARE_WARNINGS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    # New inputs go to the scratch folder, the first one: the kept corpus is only read.
    set(scratch ${CMAKE_CURRENT_BINARY_DIR}/fuzz/${name})
    add_test(NAME fuzz.${name}
             COMMAND sh -c "mkdir -p '${scratch}' && exec \"$0\" -seed=1 \
-runs=${ORVANEL_FUZZ_RUNS} -timeout=10 -print_final_stats=1 -artifact_prefix='${scratch}/' \
'${scratch}' \
'${FUZZ_DIR}/corpus/${name}'" $<TARGET_FILE:fuzz_${name}>)
endfunction()

orvanel_fuzz_target(scenario)
target_link_libraries(fuzz_scenario PRIVATE board)

orvanel_fuzz_target(image)
target_link_libraries(fuzz_image PRIVATE iss)

orvanel_fuzz_target(gdb_packets)
target_link_libraries(fuzz_gdb_packets PRIVATE iss)

set(IMAGE_CHECK_DIR ${CMAKE_CURRENT_SOURCE_DIR}/host/image_check)
orvanel_fuzz_target(image_check ${IMAGE_CHECK_DIR}/elf_image.cpp
                    ${FUZZ_DIR}/image_check_main.cpp)
target_include_directories(fuzz_image_check PRIVATE ${IMAGE_CHECK_DIR})
