# The built-in fonts: the font files are turned into a C++ source at build time (never committed)
# that defines tolvane::embedded_fonts(). Cousine comes from Debian's fonts-croscore, Font Awesome 6
# from the npm package @fortawesome/fontawesome-free that scripts/setup installs.
set(TOLVANE_COUSINE_DIR "/usr/share/fonts/truetype/croscore"
    CACHE PATH "Folder holding Cousine-Regular.ttf and Cousine-Bold.ttf")
set(TOLVANE_FONTAWESOME_DIR "${PROJECT_SOURCE_DIR}/node_modules/@fortawesome/fontawesome-free/webfonts"
    CACHE PATH "Folder holding the Font Awesome 6 TrueType fonts")

# Adds the generated font source to `target`. Order: regular, bold, solid, brands, regular icons.
function(tolvane_embed_fonts target)
  set(_fonts
    "Cousine-Regular.ttf=${TOLVANE_COUSINE_DIR}/Cousine-Regular.ttf"
    "Cousine-Bold.ttf=${TOLVANE_COUSINE_DIR}/Cousine-Bold.ttf"
    "fa-solid-900.ttf=${TOLVANE_FONTAWESOME_DIR}/fa-solid-900.ttf"
    "fa-brands-400.ttf=${TOLVANE_FONTAWESOME_DIR}/fa-brands-400.ttf"
    "fa-regular-400.ttf=${TOLVANE_FONTAWESOME_DIR}/fa-regular-400.ttf")
  set(_files)
  foreach(_font IN LISTS _fonts)
    string(REGEX REPLACE "^[^=]*=" "" _file "${_font}")
    if(NOT EXISTS "${_file}")
      message(FATAL_ERROR "Font ${_file} is missing: run scripts/setup (fonts-croscore, npm packages)")
    endif()
    list(APPEND _files "${_file}")
  endforeach()
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/embedded_font_data.cpp")
  string(REPLACE ";" "|" _arg "${_fonts}")
  add_custom_command(
    OUTPUT "${_out}"
    COMMAND ${CMAKE_COMMAND} "-DFONTS=${_arg}" "-DOUTPUT=${_out}"
            -P "${PROJECT_SOURCE_DIR}/cmake/embed_fonts_script.cmake"
    DEPENDS ${_files} "${PROJECT_SOURCE_DIR}/cmake/embed_fonts_script.cmake"
    COMMENT "Embedding fonts"
    VERBATIM)
  target_sources(${target} PRIVATE "${_out}")
endfunction()
