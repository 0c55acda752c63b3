# The doc test: every command shown in README.md and docs/ run, each shown output held against what
# it prints. The pages show the host build with its image and its planted-fault variants, so it runs
# on the build that has them all (the host preset's), not on the sanitizer build. The doc test's
# own test, on small pages of its own, needs no build.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME doctest_tool
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/host/tests/docs/doctest_test.py
                 ${CMAKE_CURRENT_SOURCE_DIR})
if(NOT ORVANEL_SANITIZE AND ORVANEL_WITH_IMAGE AND ORVANEL_PLANTED AND TARGET orvanel_image)
    add_test(NAME doctest
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tools/doctest
                     ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    # The gdb session of the docs listens on a fixed port, as a reader's would.
    set_tests_properties(doctest PROPERTIES TIMEOUT 300 RESOURCE_LOCK gdb_port_3333)
endif()
