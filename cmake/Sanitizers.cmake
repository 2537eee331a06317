# PELVANA_SANITIZE=ON builds everything (tests included) with AddressSanitizer and
# UndefinedBehaviorSanitizer; the thread-heavy tests are run under this build in CI.
if(PELVANA_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
