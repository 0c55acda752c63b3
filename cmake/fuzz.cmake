# libFuzzer targets for what the program reads from outside: scenario files, ELF images (the
# simulator's loader and image_check's), a gdb client's bytes and logic-analyser captures. Each
# also runs as a test, a fixed number of inputs from a fixed seed, so the sanitizer build tries
# them on every run.
#
# One target for an hour, new inputs kept out of the repository (copy in the ones worth keeping):
#   mkdir -p /tmp/fuzz-scenario && build/host-sanitize/fuzz_scenario -max_total_time=3600 \
#       -artifact_prefix=/tmp/fuzz-scenario/ /tmp/fuzz-scenario host/fuzz/corpus/scenario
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

# Each test tries a few seconds of inputs; a larger scale tries more.
set(ORVANEL_FUZZ_RUNS_SCALE 1 CACHE STRING "Multiplies the inputs each fuzz test tries")

# The readers under test report the paths they take, for libFuzzer to steer by. The core and
# the chip are left out: instrumented, the core's reset alone made each gdb input twice as slow,
# and what they do with good input is the other tests' work.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/host/board/src/scenario.cpp
                            ${CMAKE_CURRENT_SOURCE_DIR}/host/iss/src/image.cpp
                            ${CMAKE_CURRENT_SOURCE_DIR}/host/iss/src/gdb_server.cpp
                            ${CMAKE_CURRENT_SOURCE_DIR}/host/check/src/vcd_reader.cpp
                            ${CMAKE_CURRENT_SOURCE_DIR}/host/check/src/sr_reader.cpp
                            ${CMAKE_CURRENT_SOURCE_DIR}/host/check/src/bench_check.cpp
                            ${CMAKE_CURRENT_SOURCE_DIR}/host/check/src/wires.cpp
                            PROPERTIES COMPILE_OPTIONS -fsanitize=fuzzer-no-link)

set(FUZZ_DIR ${CMAKE_CURRENT_SOURCE_DIR}/host/fuzz)
function(orvanel_fuzz_target name runs)
    math(EXPR runs "${runs} * ${ORVANEL_FUZZ_RUNS_SCALE}")
    add_executable(fuzz_${name} ${FUZZ_DIR}/${name}_fuzz.cpp ${ARGN})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer ${FIRMWARE_WARNINGS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    # New inputs go to the scratch folder, the first one: the kept corpus is only read. The
    # scratch starts empty, so that each run tries the same inputs.
    set(scratch ${CMAKE_CURRENT_BINARY_DIR}/fuzz/${name})
    add_test(NAME fuzz.${name}
             COMMAND sh -c "rm -rf '${scratch}' && mkdir -p '${scratch}' && exec \"$0\" -seed=1 \
-runs=${runs} -timeout=10 -print_final_stats=1 -artifact_prefix='${scratch}/' \
'${scratch}' \
'${FUZZ_DIR}/corpus/${name}'" $<TARGET_FILE:fuzz_${name}>)
endfunction()

orvanel_fuzz_target(scenario 20000)
target_link_libraries(fuzz_scenario PRIVATE board)
target_include_directories(fuzz_scenario PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/host/tests/support)

orvanel_fuzz_target(image 1500)
target_link_libraries(fuzz_image PRIVATE iss)

orvanel_fuzz_target(gdb_packets 1000)
target_link_libraries(fuzz_gdb_packets PRIVATE iss)
target_include_directories(fuzz_gdb_packets PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/host/tests/iss)

# A capture's bytes, through the readers into the decoders and the judge.
orvanel_fuzz_target(capture 3000)
target_link_libraries(fuzz_capture PRIVATE orvanel_check)

set(IMAGE_CHECK_DIR ${CMAKE_CURRENT_SOURCE_DIR}/host/image_check)
orvanel_fuzz_target(image_check 800 ${IMAGE_CHECK_DIR}/elf_image.cpp
                    ${IMAGE_CHECK_DIR}/thumb_loop.cpp ${FUZZ_DIR}/image_check_main.cpp)
target_include_directories(fuzz_image_check PRIVATE ${IMAGE_CHECK_DIR})
