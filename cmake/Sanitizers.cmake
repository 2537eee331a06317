# PELVANA_SANITIZE picks the sanitizers for everything below (tests included):
#   OFF                the normal build
#   ON or address      AddressSanitizer + UndefinedBehaviorSanitizer; CI runs the tests labelled
#                      "sanitize" (threads, shared state, parsers of outside input) in this tree
#   thread             ThreadSanitizer; CI runs the tests labelled "tsan" (engine threads, queues,
#                      listeners, smoother) in this tree
# float-cast-overflow is named on its own because GCC's "undefined" leaves it out: it catches
# float-to-integer conversions of out-of-range values and NaN.
#
# Sanitizer trees compile at -O1 (the sanitizers' own advice: reports stay exact, and the
# compile costs a third less than -O2). pelvana_compile_uninstrumented(target) keeps a
# third-party or generated library out of the instrumentation (the generated messages; the
# framework's modules outside the ThreadSanitizer tree, see cmake/JuceModules.cmake): its code
# is not ours to check, and instrumenting it tripled its compile time. Our code calling it, and
# its inline code in our files, stay instrumented.
# PELVANA_THREAD_SANITIZING is ON in the ThreadSanitizer tree (the value in any letter case).
set(PELVANA_SANITIZE OFF CACHE STRING "Sanitizers: OFF, ON/address (ASan+UBSan) or thread (TSan)")
string(TOLOWER "${PELVANA_SANITIZE}" sanitize)
set(PELVANA_SANITIZING OFF)
set(PELVANA_ADDRESS_SANITIZING OFF)
set(PELVANA_THREAD_SANITIZING OFF)
if(sanitize STREQUAL "thread")
    set(PELVANA_SANITIZING ON)
    set(PELVANA_THREAD_SANITIZING ON)
    add_compile_options(-O1 -fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(sanitize STREQUAL "address" OR PELVANA_SANITIZE)
    set(PELVANA_SANITIZING ON)
    set(PELVANA_ADDRESS_SANITIZING ON)
    add_compile_options(-O1 -fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined,float-cast-overflow)
    add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()

function(pelvana_compile_uninstrumented target)
    if(PELVANA_SANITIZING)
        set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS -O1)
    endif()
endfunction()
