# Host build: the firmware's sources on the virtual chip, and the tests.
option(ORVANEL_SANITIZE "Build with the address and undefined-behaviour sanitizers" OFF)
option(ORVANEL_WITH_IMAGE "Also build the firmware image with the cross toolchain and test it" ON)

enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

if(ORVANEL_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

file(GLOB VCHIP_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/host/vchip/src/*.cpp)
add_library(vchip STATIC ${VCHIP_SOURCES})
target_include_directories(vchip PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/host/vchip/include)
target_compile_options(vchip PRIVATE ${FIRMWARE_WARNINGS})

# The firmware as the chip would run it: same sources, same flags that matter (unsigned char),
# registers backed by the virtual chip. main is renamed so that a test can run it for a while.
add_library(orvanel_host STATIC ${ORVANEL_SOURCES} ${GIROUETTE_SOURCES} ${PORTAK_SOURCES})
add_library(pinor_host STATIC ${PINOR_SOURCES})
foreach(lib orvanel_host pinor_host)
    target_include_directories(${lib} PUBLIC ${FIRMWARE_INCLUDE_DIRS})
    target_compile_definitions(${lib} PUBLIC ORVANEL_VIRTUAL_CHIP)
    target_compile_options(${lib} PUBLIC -funsigned-char PRIVATE ${FIRMWARE_WARNINGS})
    target_link_libraries(${lib} PUBLIC vchip)
endforeach()
set_source_files_properties(Application/principal.cpp PROPERTIES COMPILE_DEFINITIONS main=orvanel_main)

# The world around the boat: wind, hull, vane, sail and roll, in simulated time. Host only, and
# built on nothing of the chip or the board.
file(GLOB WORLD_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/host/world/src/*.cpp)
add_library(world STATIC ${WORLD_SOURCES})
target_include_directories(world PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/host/world/include)
target_compile_options(world PRIVATE ${FIRMWARE_WARNINGS})

# The virtual board: the devices around the chip and the scenarios they follow.
find_package(nlohmann_json REQUIRED)
file(GLOB BOARD_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/host/board/src/*.cpp)
add_library(board STATIC ${BOARD_SOURCES})
target_include_directories(board PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/host/board/include)
target_compile_options(board PRIVATE ${FIRMWARE_WARNINGS})
target_link_libraries(board PUBLIC vchip world nlohmann_json::nlohmann_json)

# boatsim's library: the host-built firmware on the virtual board, its outputs and runners.
find_package(CLI11 CONFIG REQUIRED)
file(GLOB BOATSIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/host/boatsim/*.cpp)
# The host build's firmware id (boatsim --version), made again whenever a firmware file changes.
file(GLOB_RECURSE FIRMWARE_FILES CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/Application/* ${CMAKE_CURRENT_SOURCE_DIR}/Services/*
    ${CMAKE_CURRENT_SOURCE_DIR}/Pilotes/* ${CMAKE_CURRENT_SOURCE_DIR}/MyDrivers/*
    ${CMAKE_CURRENT_SOURCE_DIR}/RTE/*)
set(FIRMWARE_ID_CPP ${CMAKE_CURRENT_BINARY_DIR}/firmware_sources_id.cpp)
add_custom_command(OUTPUT ${FIRMWARE_ID_CPP}
    COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_CURRENT_SOURCE_DIR} -DOUT=${FIRMWARE_ID_CPP}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/sources_id.cmake
    DEPENDS ${FIRMWARE_FILES} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/sources_id.cmake
    COMMENT "The firmware's sources id")
add_library(boatsim_lib STATIC ${BOATSIM_SOURCES} ${FIRMWARE_ID_CPP})
target_include_directories(boatsim_lib PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/host/boatsim)
target_compile_options(boatsim_lib PRIVATE ${FIRMWARE_WARNINGS})
target_link_libraries(boatsim_lib PUBLIC board orvanel_host)

# Campaigns: random scenarios, each run with the boat's invariants judged from outside the
# firmware (checked_run: one such run).
file(GLOB CAMPAIGN_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/host/campaign/src/*.cpp)
add_library(orvanel_campaign STATIC ${CAMPAIGN_SOURCES})
target_include_directories(orvanel_campaign PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/host/campaign/include)
target_compile_options(orvanel_campaign PRIVATE ${FIRMWARE_WARNINGS})
target_link_libraries(orvanel_campaign PUBLIC boatsim_lib)
add_executable(checked_run ${CMAKE_CURRENT_SOURCE_DIR}/host/campaign/checked_run.cpp)
target_compile_options(checked_run PRIVATE ${FIRMWARE_WARNINGS})
target_link_libraries(checked_run PRIVATE orvanel_campaign CLI11::CLI11)

# Logic-analyser captures of a real board, read and judged by the campaign's invariants.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
file(GLOB CHECK_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/host/check/src/*.cpp)
add_library(orvanel_check STATIC ${CHECK_SOURCES})
target_include_directories(orvanel_check PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/host/check/include)
target_compile_options(orvanel_check PRIVATE ${FIRMWARE_WARNINGS})
target_link_libraries(orvanel_check PUBLIC orvanel_campaign PkgConfig::LIBZIP)

# The command line, on top of everything else: one object library, so that a planted firmware's
# boatsim is the same program (boatsim_live comes from cmake/live_view.cmake).
file(GLOB CLI_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/host/cli/*.cpp)
add_library(boatsim_cli OBJECT ${CLI_SOURCES})
target_compile_definitions(boatsim_cli PRIVATE BOATSIM_VERSION="${PROJECT_VERSION}")
target_compile_options(boatsim_cli PRIVATE ${FIRMWARE_WARNINGS})
target_link_libraries(boatsim_cli PUBLIC orvanel_check orvanel_campaign boatsim_lib CLI11::CLI11)
add_executable(boatsim)
target_link_libraries(boatsim PRIVATE boatsim_cli)

# The tests sit in folders after the rooms they test; support/ holds what several folders share.
file(GLOB_RECURSE TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/host/tests/*.cpp)
# The browser tests are node's, and their modules may be installed beside them.
list(FILTER TEST_SOURCES EXCLUDE REGEX "/host/tests/browser/")
# The image checker's ELF reader and its walk of a handler's code, under test without an image.
add_library(image_check_core STATIC ${CMAKE_CURRENT_SOURCE_DIR}/host/image_check/elf_image.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/host/image_check/thumb_loop.cpp)
target_include_directories(image_check_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/host/image_check)
target_compile_options(image_check_core PRIVATE ${FIRMWARE_WARNINGS})

add_executable(orvanel_tests ${TEST_SOURCES})
target_include_directories(orvanel_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/host/tests/support
    ${CMAKE_CURRENT_SOURCE_DIR}/host/check/src)
target_compile_options(orvanel_tests PRIVATE ${FIRMWARE_WARNINGS})
target_compile_definitions(orvanel_tests PRIVATE ORVANEL_SCENARIOS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/scenarios"
    BOATSIM_VERSION="${PROJECT_VERSION}")
target_link_libraries(orvanel_tests PRIVATE orvanel_check orvanel_campaign boatsim_lib board world orvanel_host pinor_host vchip image_check_core
    GTest::gtest_main)
# The command-line tests run the program as a user would.
target_compile_definitions(orvanel_tests PRIVATE BOATSIM_PATH="$<TARGET_FILE:boatsim>")
add_dependencies(orvanel_tests boatsim checked_run)
target_compile_definitions(orvanel_tests PRIVATE CHECKED_RUN_DIR="${CMAKE_BINARY_DIR}")
# The bench check's tests turn boatsim's waveforms into an analyser's session files.
find_program(SIGROK_CLI sigrok-cli)
if(SIGROK_CLI)
    target_compile_definitions(orvanel_tests PRIVATE SIGROK_CLI_PATH="${SIGROK_CLI}")
endif()
# One process per test: each starts from the firmware's reset state, as a chip does. A
# parameterised test is named by its instantiation's name generator, not by a dump of its value.
gtest_discover_tests(orvanel_tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)

if(ORVANEL_WITH_IMAGE)
    include(cmake/image_from_host.cmake OPTIONAL)
    include(cmake/probes_from_host.cmake)
endif()
include(cmake/iss.cmake OPTIONAL)
include(cmake/planted.cmake)
include(cmake/fuzz.cmake)
include(cmake/live_view.cmake)
include(cmake/doctest.cmake)

# tools/iss-speed's mechanics on short loops (the figures need the full run): it builds both
# images and runs them on boatsim, and on QEMU where it is installed.
find_program(ARM_GCC arm-none-eabi-gcc)
if(ARM_GCC AND TARGET boatsim)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    add_test(NAME iss_speed_script
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tools/iss-speed --scale 0.03
                     --runs 1 $<TARGET_FILE:boatsim>)
    set_tests_properties(iss_speed_script PROPERTIES
                         PASS_REGULAR_EXPRESSION "ALU loop +[0-9a-z]+.*\nstore-to-SRAM loop +[0-9a-z]+")
endif()

option(ORVANEL_LINT "Run cppcheck and clang-tidy on the firmware as a test" ON)
find_program(CPPCHECK cppcheck)
find_program(CLANG_TIDY clang-tidy)
if(ORVANEL_LINT AND CPPCHECK AND CLANG_TIDY)
    add_test(NAME firmware_lint COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tools/lint ${CMAKE_BINARY_DIR})
elseif(ORVANEL_LINT)
    message(STATUS "cppcheck or clang-tidy not found: the firmware lint test is left out")
endif()
