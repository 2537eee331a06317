# PELVANA_SANITIZE=ON (or "address") builds everything (tests included) with AddressSanitizer
# and UndefinedBehaviorSanitizer; the thread-heavy tests are run under this build in CI.
# float-cast-overflow is named on its own because GCC's "undefined" leaves it out: it catches
# float-to-integer conversions of out-of-range values and NaN.
# PELVANA_SANITIZE=thread builds with ThreadSanitizer instead (it cannot be combined with
# AddressSanitizer); the programs labelled "tsan" are meant to run in that tree.
string(TOLOWER "${PELVANA_SANITIZE}" pelvana_sanitize)
if(pelvana_sanitize STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(PELVANA_SANITIZE)
    add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined,float-cast-overflow)
    add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()
