# The embedded resources of the application shell: the two interface fonts from the Debian
# font packages and the pictures drawn at build time. The bytes are included by the
# assembler (.incbin) from the installed or generated files; nothing binary is committed.
#
# Included from the shell's CMakeLists after common_shell exists.

# Roboto Regular (fonts-roboto-unhinted) and the CJK collection (fonts-noto-cjk), whose first
# face is the Japanese one; the typeface loader opens a collection at its first face.
find_file(PELVANA_ROBOTO_REGULAR_FONT Roboto-Regular.ttf
    PATHS /usr/share/fonts/truetype/roboto/unhinted/RobotoTTF
          /usr/share/fonts/truetype/roboto/unhinted
    NO_DEFAULT_PATH REQUIRED)
find_file(PELVANA_JAPANESE_FONT NotoSansCJK-Regular.ttc
    PATHS /usr/share/fonts/opentype/noto
    NO_DEFAULT_PATH REQUIRED)

# The pictures are drawn at build time by a small tool of our own.
add_executable(draw_pictures "${CMAKE_CURRENT_LIST_DIR}/Tools/DrawPictures.cpp")
target_link_libraries(draw_pictures PRIVATE juce::modules project::warnings)
set(pictures_dir "${CMAKE_CURRENT_BINARY_DIR}/pictures")
set(pictures "${pictures_dir}/VellPelvana.png" "${pictures_dir}/VellLogo.png" "${pictures_dir}/Tick.png")
add_custom_command(OUTPUT ${pictures}
    # A sanitizer build reports the framework's process-lifetime objects as leaks; not ours.
    COMMAND "${CMAKE_COMMAND}" -E env ASAN_OPTIONS=detect_leaks=0
            "$<TARGET_FILE:draw_pictures>" "${PELVANA_ROBOTO_REGULAR_FONT}" "${pictures_dir}"
    DEPENDS draw_pictures "${PELVANA_ROBOTO_REGULAR_FONT}"
    COMMENT "Drawing the embedded pictures"
    VERBATIM)
add_custom_target(embedded_pictures DEPENDS ${pictures})
add_dependencies(common_shell embedded_pictures)

set(PELVANA_EMBEDDED_RESOURCES
    "RobotoRegular_ttf|${PELVANA_ROBOTO_REGULAR_FONT}"
    "NotoSansJPRegular_ttf|${PELVANA_JAPANESE_FONT}"
    "VellPelvana_png|${pictures_dir}/VellPelvana.png"
    "VellLogo_png|${pictures_dir}/VellLogo.png"
    "Tick_png|${pictures_dir}/Tick.png")

set(PELVANA_EMBEDDED_RESOURCE_LINES "")
set(embedded_files "")
foreach(entry IN LISTS PELVANA_EMBEDDED_RESOURCES)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 symbol)
    list(GET parts 1 file)
    string(APPEND PELVANA_EMBEDDED_RESOURCE_LINES "EMBED_RESOURCE(pelvana_resource_${symbol}, \"${file}\")\n")
    list(APPEND embedded_files "${file}")
endforeach()

set(embedded_assembly "${CMAKE_CURRENT_BINARY_DIR}/EmbeddedResources.S")
configure_file("${CMAKE_CURRENT_LIST_DIR}/EmbeddedResources.S.in" "${embedded_assembly}" @ONLY)
# The assembler reads the files itself, so the build must know they are inputs.
set_source_files_properties("${embedded_assembly}" PROPERTIES OBJECT_DEPENDS "${embedded_files}")
target_sources(common_shell PRIVATE "${embedded_assembly}")
