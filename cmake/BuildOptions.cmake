# Switches that trade a developer's convenience against build time. Defaults suit a developer
# (debug information, one object file per source, so touching a file rebuilds only that file);
# scripts/run-tests.sh turns them the other way for its throw-away trees. ARCHITECTURE.md
# ("Build and CI budget") records what each saves.
#
# PELVANA_DEBUG_INFO   ON: RelWithDebInfo keeps -g. OFF: no debug information. -g makes a
#                      JUCE-including file about 40 % dearer to compile and every link slower.
# PELVANA_UNITY_BUILD  ON: each library and test program compiles its sources in batches, so
#                      the framework and protobuf headers are parsed once per batch, not once
#                      per file (parsing is over 80 % of a JUCE-including file's compile time).
# PELVANA_TEST_CODE_O1 ON: the test programs' own code compiles at -O1 in a tree that is
#                      not sanitized (the libraries under test keep the build type's -O2).
#                      Test code is over half of that tree's compile time; -O1 compiles it
#                      13-32 % faster; the tests take their time in the libraries, threads
#                      and waits, so they run as fast.
# Linker               lld (Debian's lld) when the compiler accepts it: a fraction of the
#                      default linker's time for the many test programs. Not when link-time
#                      optimisation is asked for (CMAKE_INTERPROCEDURAL_OPTIMIZATION, or -flto
#                      in the flags): GCC's LTO objects need the linker plugin of the default
#                      linker, and lld stops at them with "undefined symbol: main".
option(PELVANA_DEBUG_INFO "Keep debug information in RelWithDebInfo builds" ON)
option(PELVANA_UNITY_BUILD "Compile each target's sources in unity batches" OFF)
set(PELVANA_UNITY_BATCH_SIZE 12 CACHE STRING "Sources per unity batch")
option(PELVANA_TEST_CODE_O1 "Compile the test programs' own code at -O1 (unsanitized trees)" OFF)

if(NOT PELVANA_DEBUG_INFO)
    foreach(lang C CXX ASM)
        string(REGEX REPLACE "(^| )-g[0-9]*( |$)" " " CMAKE_${lang}_FLAGS_RELWITHDEBINFO
               "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
    endforeach()
endif()

if(PELVANA_UNITY_BUILD)
    set(CMAKE_UNITY_BUILD ON)
    set(CMAKE_UNITY_BUILD_BATCH_SIZE ${PELVANA_UNITY_BATCH_SIZE})
endif()

set(pelvana_lto_asked OFF)
if(CMAKE_INTERPROCEDURAL_OPTIMIZATION)
    set(pelvana_lto_asked ON)
endif()
foreach(flags IN ITEMS CMAKE_CXX_FLAGS CMAKE_C_FLAGS CMAKE_EXE_LINKER_FLAGS)
    string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
    if("${${flags}} ${${flags}_${build_type}}" MATCHES "(^| )-flto")
        set(pelvana_lto_asked ON)
    endif()
endforeach()
if(pelvana_lto_asked AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(STATUS "Link-time optimisation asked for: linking with the compiler's default linker")
else()
    include(CheckLinkerFlag)
    check_linker_flag(CXX "-fuse-ld=lld" PELVANA_HAVE_LLD)
    if(PELVANA_HAVE_LLD)
        add_link_options(-fuse-ld=lld)
    endif()
endif()

# pelvana_compile_alone(FILE): FILE is compiled on its own in every target that lists it, never
# in a unity batch. For the test programs' replaced operator new and delete: seen in the same
# batch as their callers, the compiler inlines delete (free) into code whose new it does not
# see through, and reports the pair as mismatched allocation functions; in a file of their own,
# as in a build without batches, the pair stays opaque to its callers. Call once, after every
# folder is added: a source file's properties belong to each folder that uses it.
function(pelvana_compile_alone file)
    set(folders "${PROJECT_SOURCE_DIR}")
    set(all "")
    while(folders)
        list(POP_FRONT folders folder)
        list(APPEND all "${folder}")
        get_property(children DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)
        list(APPEND folders ${children})
    endwhile()
    set_source_files_properties("${file}" DIRECTORY ${all} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
