# BLAKE3's official C implementation is installed by Debian's librust-blake3-dev inside the
# crate sources (its c/ folder). It is built here as a static library straight from there.
file(GLOB _blake3_candidates LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
set(BLAKE3_C_DIR "" CACHE PATH "Folder holding blake3.c (found automatically when empty)")
if(NOT BLAKE3_C_DIR)
  foreach(_d IN LISTS _blake3_candidates)
    if(EXISTS "${_d}/blake3.c" AND EXISTS "${_d}/blake3_dispatch.c")
      set(_blake3_dir "${_d}")
    endif()
  endforeach()
else()
  set(_blake3_dir "${BLAKE3_C_DIR}")
endif()
if(NOT _blake3_dir)
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev (scripts/setup does)")
endif()
message(STATUS "BLAKE3 C sources: ${_blake3_dir}")

add_library(blake3 STATIC
  ${_blake3_dir}/blake3.c
  ${_blake3_dir}/blake3_dispatch.c
  ${_blake3_dir}/blake3_portable.c
  ${_blake3_dir}/blake3_sse2_x86-64_unix.S
  ${_blake3_dir}/blake3_sse41_x86-64_unix.S
  ${_blake3_dir}/blake3_avx2_x86-64_unix.S
  ${_blake3_dir}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${_blake3_dir})
set_target_properties(blake3 PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
target_compile_options(blake3 PRIVATE -w)
