#!/usr/bin/env bash
# The overlay plug-in SDK is the interface header with PortalBounds and MouseState: a plug-in
# compiles against them with only src/ plus OpenCV's and Dear ImGui's headers. Debian installs
# every other library's headers under /usr/include too, so a project header that slips into the
# SDK and pulls in spdlog or yaml-cpp would still compile; this lists what the test plug-in's
# source really includes and fails on anything beyond the SDK, the C and C++ libraries, OpenCV and
# Dear ImGui.
# Usage: check_sdk_headers.sh CXX SOURCE_DIR OPENCV_INCLUDE_DIR IMGUI_INCLUDE_DIR
set -euo pipefail
cxx=$1
src=$(cd "$2" && pwd)
opencv=$3
imgui=$4
plugin="$src/tests/client/frontend/overlays/plugins/test_overlay.cpp"
sdk=("$src/src/tolvane/client/frontend/overlay_interfaces.hpp"
     "$src/src/tolvane/client/frontend/mouse_state.hpp"
     "$src/src/tolvane/common/portal_bounds.hpp")

deps=$("$cxx" -std=c++20 -M -I "$src/src" -isystem "$opencv" -isystem "$imgui" \
  -DTEST_OVERLAY_GOOD "$plugin" | tr ' \\' '\n\n' | grep -v -e '^$' -e ':$' |
  xargs -d '\n' realpath -m)
opencv_real=$(realpath -m "$opencv")
imgui_real=$(realpath -m "$imgui")
bad=0
seen=0
# One realpath call for the whole list: a fork per header made this slow on a loaded machine.
while IFS= read -r path; do
  case "$path" in
    "$plugin") continue ;;
    "$src"/*)
      found=0
      for s in "${sdk[@]}"; do [ "$path" = "$s" ] && found=1; done
      [ $found = 1 ] && { seen=$((seen + 1)); continue; } ;;
    "$opencv_real"/* | "$imgui_real"/*) continue ;;
    /usr/include/c++/* | /usr/include/x86_64-linux-gnu/* | /usr/lib/gcc/* | /usr/include/linux/* | \
      /usr/include/asm-generic/*) continue ;;
    /usr/include/*/*) ;;
    /usr/include/*) continue ;;
  esac
  echo "not part of the SDK: $path"
  bad=$((bad + 1))
done <<<"$deps"
[ "$seen" = ${#sdk[@]} ] || { echo "expected the ${#sdk[@]} SDK headers, saw $seen"; exit 1; }
[ "$bad" = 0 ] || exit 1
echo "PASS: the plug-in SDK includes only OpenCV, Dear ImGui and the C and C++ libraries"
