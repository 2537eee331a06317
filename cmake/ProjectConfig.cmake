# Build-time configuration of the restore utility: server addresses and product constants.
# They are cache variables so that a build (or a test build) can point them elsewhere, and
# they reach the code through one generated header, ProjectConfig.h.
set(PELVANA_PRODUCT_INFO_URL "https://www.vell-instruments.example/pelvana/ProductPelvanaInfo.xml"
    CACHE STRING "Address of the product-information XML")
set(PELVANA_UPDATE_FEED_URL "https://update.vell-instruments.example/softwareupdate/api/v1_0_0_0/products/index.ashx"
    CACHE STRING "Address of the update appcast (the query key c names the product)")
set(PELVANA_MANUAL_URL "https://www.vell-instruments.example/download/manual/Vell_Pelvana_E.pdf"
    CACHE STRING "Address of the English manual")
# The Japanese translation table maps the English manual to this one (same name, "_J.pdf").
string(REGEX REPLACE "_E\\.pdf$" "_J.pdf" manual_url_japanese "${PELVANA_MANUAL_URL}")
set(PELVANA_MANUAL_URL_JAPANESE "${manual_url_japanese}"
    CACHE STRING "Address of the Japanese manual")
set(PELVANA_SUPPORT_URL "https://www.vell-instruments.example/support/"
    CACHE STRING "Address of the support site (the Help menu's help centre)")
set(PELVANA_APPLICATION_NAME "Vell Pelvana"
    CACHE STRING "Name of the application: window title, settings folder and file")
set(PELVANA_UPDATE_CATEGORY "Linux"
    CACHE STRING "Appcast item category that names this build's platform")
set(PELVANA_UPDATE_PRODUCT_CODE "VP"
    CACHE STRING "Value of the appcast's query key c: the maker's two-letter code of this product")
set(PELVANA_ALLOW_LOOPBACK_HTTP OFF
    CACHE BOOL "Accept plain http:// addresses on 127.0.0.1 / localhost (test builds only)")

set(PELVANA_CONFIG_DIR "${CMAKE_BINARY_DIR}/generated/config")
configure_file("${CMAKE_CURRENT_LIST_DIR}/ProjectConfig.h.in" "${PELVANA_CONFIG_DIR}/ProjectConfig.h" @ONLY)
add_library(project_config INTERFACE)
add_library(project::config ALIAS project_config)
target_include_directories(project_config INTERFACE "${PELVANA_CONFIG_DIR}")
