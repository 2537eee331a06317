# pelvana_add_library(TARGET ALIAS NAME SOURCES files... INCLUDE_DIR dir LINK libraries...)
# One static library of an area: its sources (usually a CONFIGURE_DEPENDS glob, so a new file
# needs no CMake edit), a namespaced alias, its public include folder and its public links.
# The project's warning flags apply to its own sources only.
function(pelvana_add_library target)
    cmake_parse_arguments(ARG "" "ALIAS;INCLUDE_DIR" "SOURCES;LINK" ${ARGN})
    if(NOT ARG_SOURCES)
        message(FATAL_ERROR "${target}: no sources")
    endif()
    add_library(${target} STATIC ${ARG_SOURCES})
    add_library(${ARG_ALIAS} ALIAS ${target})
    target_include_directories(${target} PUBLIC "${ARG_INCLUDE_DIR}")
    target_link_libraries(${target} PUBLIC ${ARG_LINK} PRIVATE project::warnings)
endfunction()
