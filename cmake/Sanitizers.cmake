# PELVANA_SANITIZE picks the sanitizers for everything below (tests included):
#   OFF                the normal build
#   ON or address      AddressSanitizer + UndefinedBehaviorSanitizer; CI runs the tests labelled
#                      "sanitize" (threads, shared state, parsers of outside input) in this tree
#   thread             ThreadSanitizer; CI runs the tests labelled "tsan" (engine threads, queues,
#                      listeners, smoother) in this tree
# float-cast-overflow is named on its own because GCC's "undefined" leaves it out: it catches
# float-to-integer conversions of out-of-range values and NaN.
set(PELVANA_SANITIZE OFF CACHE STRING "Sanitizers: OFF, ON/address (ASan+UBSan) or thread (TSan)")
string(TOLOWER "${PELVANA_SANITIZE}" sanitize)
if(sanitize STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(sanitize STREQUAL "address" OR PELVANA_SANITIZE)
    add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined,float-cast-overflow)
    add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()
