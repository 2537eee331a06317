# One INTERFACE target carries the warning flags for the project's own code, so that
# third-party sources (JUCE modules, generated messages) are compiled without them; the
# framework's headers reach the project's code as system headers (cmake/JuceModules.cmake), so
# their warnings stay out too.
add_library(project_warnings INTERFACE)
add_library(project::warnings ALIAS project_warnings)
target_compile_options(project_warnings INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-unused-parameter>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)
if(PELVANA_UNITY_BUILD)
    # -Wsubobject-linkage is about headers: a class of external linkage with a member or base
    # from an anonymous namespace, which each file that includes the header would define anew.
    # GCC spares the main file, but in a unity batch every source is an included file, so each
    # test's fixture in an anonymous namespace would be reported although it exists in one file
    # only. Without batches (the developer's default) the warning still checks every header.
    target_compile_options(project_warnings INTERFACE
        $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()
# CI's normal tree turns every warning of the project's own code into an error, so a new one
# fails the run instead of hiding among others (scripts/run-tests.sh). Off by default: a newer
# compiler's new warning must not stop a user's build.
option(PELVANA_WARNINGS_AS_ERRORS "Treat warnings in the project's own code as errors" OFF)
if(PELVANA_WARNINGS_AS_ERRORS)
    target_compile_options(project_warnings INTERFACE -Werror)
endif()
