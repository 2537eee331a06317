# One INTERFACE target carries the warning flags for the project's own code, so that
# third-party sources (JUCE modules, generated messages) are compiled without them.
add_library(project_warnings INTERFACE)
add_library(project::warnings ALIAS project_warnings)
target_compile_options(project_warnings INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-unused-parameter>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)
