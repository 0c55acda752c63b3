# The live view (boatsim --serve): websocketpp over standalone asio serves the page, which is built
# into the binary, and the browsers' WebSockets.
find_path(WEBSOCKETPP_INCLUDE_DIR websocketpp/server.hpp REQUIRED)
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
find_package(Threads REQUIRED)

set(LIVE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/host/boatsim/live)
set(LIVE_PAGE_CPP ${CMAKE_CURRENT_BINARY_DIR}/live_page.cpp)
add_custom_command(
    OUTPUT ${LIVE_PAGE_CPP}
    COMMAND ${CMAKE_COMMAND} -DIN=${LIVE_DIR}/page.html -DOUT=${LIVE_PAGE_CPP} -DNAME=kLivePage
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${LIVE_DIR}/page.html ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "Building the live view's page into boatsim")

file(GLOB LIVE_SOURCES CONFIGURE_DEPENDS ${LIVE_DIR}/*.cpp)
add_library(boatsim_live STATIC ${LIVE_SOURCES} ${LIVE_PAGE_CPP})
target_include_directories(boatsim_live PUBLIC ${LIVE_DIR})
# The libraries' own headers are not held to our warnings.
target_include_directories(boatsim_live SYSTEM PRIVATE ${WEBSOCKETPP_INCLUDE_DIR} ${ASIO_INCLUDE_DIR})
target_compile_definitions(boatsim_live PRIVATE ASIO_STANDALONE)
target_compile_options(boatsim_live PRIVATE ${FIRMWARE_WARNINGS})
target_link_libraries(boatsim_live PUBLIC boatsim_lib Threads::Threads)
target_link_libraries(boatsim_cli PUBLIC boatsim_live)
target_link_libraries(orvanel_tests PRIVATE boatsim_live)

# The page in a real browser: Debian's chromium driven by playwright-core (pinned in
# host/tests/browser/package-lock.json, installed by npm ci into the build tree; it downloads no
# browser). Without node, npm or chromium the test is still there, and fails saying what to install.
set(BROWSER_TEST_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/host/tests/browser)
set(BROWSER_TEST_DIR ${CMAKE_CURRENT_BINARY_DIR}/browser)
foreach(file package.json package-lock.json live_view.test.mjs)
    configure_file(${BROWSER_TEST_SOURCE}/${file} ${BROWSER_TEST_DIR}/${file} COPYONLY)
endforeach()
find_program(NODE node)
find_program(NPM npm)
find_program(CHROMIUM chromium)
if(NODE AND NPM AND CHROMIUM)
    add_test(NAME browser_npm_ci
             COMMAND ${NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
             WORKING_DIRECTORY ${BROWSER_TEST_DIR})
    set_tests_properties(browser_npm_ci PROPERTIES FIXTURES_SETUP browser_modules TIMEOUT 300)
    set(browser_runs host)
    if(TARGET orvanel_image)
        list(APPEND browser_runs image)
    endif()
    foreach(run ${browser_runs})
        set(environment "BOATSIM=$<TARGET_FILE:boatsim>;CHROMIUM=${CHROMIUM}")
        if(run STREQUAL "image")
            string(APPEND environment ";BOATSIM_IMAGE=${ORVANEL_IMAGE_DIR}/orvanel.elf")
        endif()
        add_test(NAME browser_live_view_${run}
                 COMMAND ${NODE} --test --test-reporter=tap live_view.test.mjs
                 WORKING_DIRECTORY ${BROWSER_TEST_DIR})
        set_tests_properties(browser_live_view_${run} PROPERTIES
            ENVIRONMENT "${environment}" FIXTURES_REQUIRED browser_modules TIMEOUT 240
            # One Chromium at a time is enough for a 2-core machine.
            RESOURCE_LOCK chromium)
    endforeach()
else()
    add_test(NAME browser_live_view
             COMMAND sh -c "echo 'the live view browser test needs node, npm and chromium \
(Debian: apt-get install nodejs chromium; npm comes with the machine or: apt-get install npm); \
found: node=${NODE} npm=${NPM} chromium=${CHROMIUM}' >&2; exit 1")
endif()

# The control messages under libFuzzer, with the sanitizer build's other readers (cmake/fuzz.cmake).
if(ORVANEL_FUZZ)
    set_source_files_properties(${LIVE_DIR}/control.cpp PROPERTIES COMPILE_OPTIONS
                                -fsanitize=fuzzer-no-link)
    orvanel_fuzz_target(live_controls 20000)
    target_link_libraries(fuzz_live_controls PRIVATE boatsim_live)
    # The HTTP and WebSocket front: the library's parser over its stream transport, the server's
    # own judgement of what it parses.
    set_source_files_properties(${LIVE_DIR}/live_server.cpp PROPERTIES COMPILE_OPTIONS
                                -fsanitize=fuzzer-no-link)
    orvanel_fuzz_target(live_http 5000)
    target_link_libraries(fuzz_live_http PRIVATE boatsim_live)
    target_include_directories(fuzz_live_http SYSTEM PRIVATE ${WEBSOCKETPP_INCLUDE_DIR})
endif()
