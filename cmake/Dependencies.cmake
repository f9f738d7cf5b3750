# Every external dependency is found here, once, and exposed as an imported target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(cxxopts REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
# libpng directly for the stages' grey tiles (the same calls OpenCV's encoder makes).
find_package(PNG REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
# OpenCV only through its imported targets: its headers then come in as system headers.
find_package(OpenCV REQUIRED COMPONENTS core imgproc imgcodecs freetype)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
# SDL2: the Explorer's audio playback only (never its video).
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)

include(Blake3)

# tolvane_library(name [RECURSE] SOURCES pattern... [EXCLUDE regex] LINKS item...)
# A static library of the .cpp files matching the patterns (relative to the calling folder; RECURSE
# also searches its sub-folders), main.cpp and paths matching EXCLUDE left out. LINKS goes to
# target_link_libraries as written (PUBLIC/PRIVATE). While no source matches, an interface library
# that passes the same items on.
function(tolvane_library name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "RECURSE" "EXCLUDE" "SOURCES;LINKS")
  set(_glob GLOB)
  if(ARG_RECURSE)
    set(_glob GLOB_RECURSE)
  endif()
  set(_srcs)
  foreach(_pattern IN LISTS ARG_SOURCES)
    file(${_glob} _found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${_pattern})
    list(APPEND _srcs ${_found})
  endforeach()
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
  if(ARG_EXCLUDE)
    list(FILTER _srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_link_libraries(${name} ${ARG_LINKS})
    # Compiled a few sources at a time as one unit (unity build): the headers they share (fmt,
    # spdlog, the standard library's regex and containers) are parsed and their templates
    # instantiated and optimised once a unit instead of once a file, which halves the libraries'
    # build. A source with options of its own is compiled alone. File-local helpers of one library
    # therefore need distinct names.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
  else()
    add_library(${name} INTERFACE)
    list(FILTER ARG_LINKS EXCLUDE REGEX "^(PUBLIC|PRIVATE)$")
    target_link_libraries(${name} INTERFACE ${ARG_LINKS})
  endif()
endfunction()

# --- Window and interface: GLFW, OpenGL, Dear ImGui, FreeType, md4c ---
set(OpenGL_GL_PREFERENCE GLVND)
find_package(OpenGL REQUIRED)
find_package(Freetype REQUIRED)
# md4c's CMake config names libmd4c-html, which Debian ships in another package: use pkg-config.
pkg_check_modules(MD4C REQUIRED IMPORTED_TARGET md4c)
pkg_check_modules(GLFW3 REQUIRED IMPORTED_TARGET glfw3)
# Debian's libimgui-dev is one static archive (core, GLFW and OpenGL 3 back ends, FreeType
# builder). It must precede FreeType on the link line and needs -lstb -ldl after it, which a plain
# pkg-config link gets wrong; this imported target lists its dependencies in that order.
find_path(IMGUI_INCLUDE_DIR imgui.h PATH_SUFFIXES imgui REQUIRED)
find_library(IMGUI_LIBRARY NAMES libimgui.a imgui REQUIRED)
add_library(tolvane::imgui STATIC IMPORTED)
set_target_properties(tolvane::imgui PROPERTIES
  IMPORTED_LOCATION ${IMGUI_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES "${IMGUI_INCLUDE_DIR};${IMGUI_INCLUDE_DIR}/backends"
  INTERFACE_LINK_LIBRARIES "Freetype::Freetype;PkgConfig::GLFW3;OpenGL::GL;stb;${CMAKE_DL_LIBS}")
