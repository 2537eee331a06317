# PELVANA_SANITIZE=ON builds everything (tests included) with AddressSanitizer and
# UndefinedBehaviorSanitizer; the thread-heavy tests are run under this build in CI.
# float-cast-overflow is named on its own because GCC's "undefined" leaves it out: it catches
# float-to-integer conversions of out-of-range values and NaN.
if(PELVANA_SANITIZE)
    add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined,float-cast-overflow)
    add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()
