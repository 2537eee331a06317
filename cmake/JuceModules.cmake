# The JUCE modules, compiled once into one static library that the shell, the restore
# utility and the tests share (instead of every executable compiling the modules again).
# The definitions below are PUBLIC so that every consumer sees the same module settings.
add_library(juce_modules STATIC)
add_library(juce::modules ALIAS juce_modules)

# PELVANA_JUCE_FROM names another build tree of the same sources whose compiled modules this
# tree links instead of compiling its own. The ASan/UBSan tree of scripts/run-tests.sh takes them
# from the normal tree: both compile the modules uninstrumented with the same definitions, and
# they were the longest single compiles of each tree. The target stays the
# same for its users (include paths, definitions, system libraries); only the module sources
# are left uncompiled and the other tree's archive is linked in their place.
set(PELVANA_JUCE_FROM "" CACHE PATH "Build tree whose compiled JUCE modules to reuse (empty: compile here)")
if(PELVANA_JUCE_FROM AND PELVANA_THREAD_SANITIZING)
    message(FATAL_ERROR "PELVANA_JUCE_FROM: the ThreadSanitizer tree compiles its own, instrumented "
                        "modules; configure it again with -DPELVANA_JUCE_FROM= (empty)")
endif()
if(PELVANA_JUCE_FROM)
    set(reused_juce "${PELVANA_JUCE_FROM}/libjuce_modules.a")
    if(NOT EXISTS "${reused_juce}")
        message(FATAL_ERROR "PELVANA_JUCE_FROM: ${reused_juce} does not exist; build that tree first")
    endif()
    # The framework's headers give a Debug build other class layouts (JUCE_DEBUG adds members),
    # so modules compiled for Debug and code compiled for any other type, or the other way
    # round, would disagree on the size of the same class.
    set(other_type "")
    if(EXISTS "${PELVANA_JUCE_FROM}/CMakeCache.txt")
        file(STRINGS "${PELVANA_JUCE_FROM}/CMakeCache.txt" other_type REGEX "^CMAKE_BUILD_TYPE:")
        string(REGEX REPLACE "^[^=]*=" "" other_type "${other_type}")
    endif()
    string(TOUPPER "${other_type}" other_type_upper)
    string(TOUPPER "${CMAKE_BUILD_TYPE}" this_type_upper)
    if((other_type_upper STREQUAL "DEBUG") AND NOT (this_type_upper STREQUAL "DEBUG")
       OR (this_type_upper STREQUAL "DEBUG") AND NOT (other_type_upper STREQUAL "DEBUG"))
        message(FATAL_ERROR "PELVANA_JUCE_FROM: ${PELVANA_JUCE_FROM} is a ${other_type} tree and this one "
                            "${CMAKE_BUILD_TYPE}; the framework's classes differ between Debug and other "
                            "types, so take the modules from a tree of the same kind")
    endif()
    foreach(module IN ITEMS juce_core juce_events juce_data_structures juce_graphics
                            juce_gui_basics juce_gui_extra)
        get_target_property(module_sources juce::${module} INTERFACE_SOURCES)
        set_source_files_properties(${module_sources} PROPERTIES HEADER_FILE_ONLY TRUE)
    endforeach()
    # First on the link line, ahead of the system libraries that the modules need.
    target_link_libraries(juce_modules PUBLIC "${reused_juce}")
endif()


target_link_libraries(juce_modules
    PRIVATE
        juce::juce_core
        juce::juce_events
        juce::juce_data_structures
        juce::juce_graphics
        juce::juce_gui_basics
        juce::juce_gui_extra
    PUBLIC
        juce::juce_recommended_config_flags
        juce::pkgconfig_JUCE_CURL_LINUX_DEPS
        juce::pkgconfig_JUCE_IMG_LINUX_DEPS)

# The framework's recommended link-time optimisation flags are not taken: they add -flto to
# Release builds only, GCC then writes intermediate-language objects that lld cannot link
# (cmake/BuildOptions.cmake), and one build type linking differently from the others is how a
# packager's Release build broke while every tree CI built was fine.
target_compile_definitions(juce_modules PUBLIC
    # HTTPS URL streams (product list, restore images, update feed) go through libcurl on Linux.
    JUCE_USE_CURL=1
    # Links open in the user's browser; no embedded web view, so no webkit dependency.
    JUCE_WEB_BROWSER=0
    # The pages show synchronous alert boxes, which need modal loops.
    JUCE_MODAL_LOOPS_PERMITTED=1
    # A desktop application, not a plug-in.
    JUCE_STANDALONE_APPLICATION=1
    # Strings passed to the library are UTF-8 std::strings throughout.
    JUCE_STRING_UTF_TYPE=8
    # Module headers are included directly; there is no generated JuceHeader.h.
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    # No framework banner over the restore pages (JUCE is used under its GPL terms here).
    JUCE_DISPLAY_SPLASH_SCREEN=0)

# Export the include paths and definitions that the module targets gave this library. The
# paths are system include folders for the code that uses the framework: the framework's own
# headers are compiled without the project's warnings (cmake/ProjectWarnings.cmake).
target_include_directories(juce_modules SYSTEM INTERFACE
    $<TARGET_PROPERTY:juce_modules,INCLUDE_DIRECTORIES>)
target_compile_definitions(juce_modules INTERFACE
    $<TARGET_PROPERTY:juce_modules,COMPILE_DEFINITIONS>)
# The framework is compiled without AddressSanitizer (see cmake/Sanitizers.cmake):
# juce_gui_basics alone took six CPU-minutes under it. The ThreadSanitizer tree compiles it
# instrumented (about 110 CPU s): JUCE threads signal their end, and much of their hand-over,
# through atomics of the framework's own, which the race detector only sees when they are
# instrumented; uninstrumented, every object deleted after its JUCE thread stopped is reported.
if(NOT PELVANA_THREAD_SANITIZING)
    pelvana_compile_uninstrumented(juce_modules)
endif()
# The modules' sources are the framework's, compiled here only: their warnings (deprecated
# libcurl calls among them) are not the project's to fix.
target_compile_options(juce_modules PRIVATE -w)
set_target_properties(juce_modules PROPERTIES
    # Each module is already one translation unit; batching them would only serialise them.
    UNITY_BUILD OFF
    POSITION_INDEPENDENT_CODE TRUE
    VISIBILITY_INLINES_HIDDEN TRUE
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden)
