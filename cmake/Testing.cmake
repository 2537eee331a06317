# pelvana_add_tests(NAME SOURCES... [LIBRARIES libs...] [LABELS labels...] [NEEDS_DISPLAY]
#                   [NO_MAIN])
# One GoogleTest program per group; each TEST becomes its own CTest entry. NEEDS_DISPLAY runs
# them on the shared Xvfb display; NO_MAIN leaves main() to the program (for example to
# start the JUCE message loop first). Labels: "sanitize" also runs the program in the
# ASan/UBSan tree, "tsan" in the ThreadSanitizer tree. When PELVANA_TEST_LABEL is set (the
# sanitizer trees), a program without that label is left out of every build and of the test
# list, so such a tree builds only what its tests need (the target still exists, so the
# group's own CMake lines that set its properties work unchanged).
function(pelvana_add_tests name)
    cmake_parse_arguments(ARG "NEEDS_DISPLAY;NO_MAIN" "" "LIBRARIES;LABELS" ${ARGN})
    if(PELVANA_TEST_LABEL AND NOT PELVANA_TEST_LABEL IN_LIST ARG_LABELS)
        add_executable(${name} EXCLUDE_FROM_ALL ${ARG_UNPARSED_ARGUMENTS})
        target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gtest GTest::gmock)
        target_compile_definitions(${name} PRIVATE PELVANA_TEST_TIME_FACTOR=4)
        return()
    endif()
    add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
    set_property(GLOBAL APPEND PROPERTY PELVANA_TEST_PROGRAMS ${name})
    if(PELVANA_SANITIZING)
        # The test code itself is not what the sanitizer trees optimise for: unoptimised, it
        # compiles about a third faster and the code under test keeps its -O1.
        target_compile_options(${name} PRIVATE -O0)
        # Instrumented code runs several times slower: time limits of tests stretch by this.
        target_compile_definitions(${name} PRIVATE PELVANA_TEST_TIME_FACTOR=4)
        if(PELVANA_ADDRESS_SANITIZING)
            # Each test runs in its own process. An ASan/UBSan program holds about 15 MB of
            # pointer-laden sanitizer data; as a position-independent executable each start
            # relocates it (over 600,000 relocations) and so copies every page of it. Linked at
            # a fixed address it starts with no relocations: about 60 ms less CPU per test.
            target_link_options(${name} PRIVATE -no-pie)
        endif()
    else()
        if(PELVANA_TEST_CODE_O1)
            target_compile_options(${name} PRIVATE -O1)
        endif()
        target_compile_definitions(${name} PRIVATE PELVANA_TEST_TIME_FACTOR=1)
    endif()
    target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gtest GTest::gmock project::warnings)
    if(NOT ARG_NO_MAIN)
        target_link_libraries(${name} PRIVATE GTest::gtest_main)
    endif()
    set(properties TIMEOUT 300)
    if(ARG_NEEDS_DISPLAY)
        # One window test at a time: windows on a shared display without a window manager
        # take each other's focus and stacking.
        list(APPEND properties FIXTURES_REQUIRED xvfb RESOURCE_LOCK display
             ENVIRONMENT "PELVANA_TEST_DISPLAY_FILE=${PELVANA_TEST_DISPLAY_FILE}")
        target_sources(${name} PRIVATE "${PELVANA_TEST_DISPLAY_SOURCE}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
    if(ARG_LABELS)
        # Labels are set on the discovered tests by a file read after theirs: passed through
        # gtest_discover_tests, a list of several labels loses all but the first.
        set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
        file(WRITE "${labels_file}"
             "foreach(test IN LISTS ${name}_TESTS)\n"
             "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${ARG_LABELS}\")\n"
             "endforeach()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
    endif()
endfunction()

# pelvana_add_test_programs_target(): the target "pelvana_test_programs" builds every test
# program defined so far, and with them every library they need (and nothing else).
function(pelvana_add_test_programs_target)
    get_property(programs GLOBAL PROPERTY PELVANA_TEST_PROGRAMS)
    add_custom_target(pelvana_test_programs)
    if(programs)
        add_dependencies(pelvana_test_programs ${programs})
    endif()
endfunction()

# pelvana_add_test_subdirectories(): adds every folder below the current one that has a
# CMakeLists.txt, so each group of tests owns its own folder and build file.
function(pelvana_add_test_subdirectories)
    file(GLOB children LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/*")
    list(SORT children)
    foreach(child IN LISTS children)
        if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
            add_subdirectory("${child}")
        endif()
    endforeach()
endfunction()

# Tests that open windows share one virtual display, started by a CTest fixture (Xvfb) and
# stopped after the last of them. Add NEEDS_DISPLAY to pelvana_add_tests to use it. Xvfb takes
# a display number that is free when the fixture starts, and the file below names it to the
# tests (scripts/xvfb.sh), so that test runs of several build trees or clones on one machine
# each own their display.
set(PELVANA_TEST_DISPLAY_FILE "${CMAKE_BINARY_DIR}/test-display")
set(PELVANA_TEST_DISPLAY_SOURCE "${CMAKE_CURRENT_LIST_DIR}/../core/tests/Support/TestDisplayFromFile.cpp")
if(NOT TEST xvfb_start)
    add_test(NAME xvfb_start COMMAND "${PROJECT_SOURCE_DIR}/scripts/xvfb.sh" start "${PELVANA_TEST_DISPLAY_FILE}")
    add_test(NAME xvfb_stop COMMAND "${PROJECT_SOURCE_DIR}/scripts/xvfb.sh" stop "${PELVANA_TEST_DISPLAY_FILE}")
    set_tests_properties(xvfb_start PROPERTIES FIXTURES_SETUP xvfb)
    set_tests_properties(xvfb_stop PROPERTIES FIXTURES_CLEANUP xvfb)
    # The window tests start one program after another on that display: it must not reset
    # (and refuse connections) each time the last of them leaves.
    add_test(NAME xvfb_keeps_state_between_programs
             COMMAND "${PROJECT_SOURCE_DIR}/scripts/xvfb.sh" check "${PELVANA_TEST_DISPLAY_FILE}")
    set_tests_properties(xvfb_keeps_state_between_programs PROPERTIES
                         FIXTURES_REQUIRED xvfb RESOURCE_LOCK display)
endif()
