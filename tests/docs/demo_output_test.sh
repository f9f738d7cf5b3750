#!/usr/bin/env bash
# scripts/demo as a user without a display runs it, on the test run's build (no set-up build):
# it succeeds, says where the collection is and how to open it, keeps the programs' log in its
# log file, and prints none of the lines of library noise a user cannot act on.
# Usage: demo_output_test.sh SOURCE_DIR BUILD_DIR SCRATCH_DIR
set -euo pipefail
src=$1
build=$2
scratch=$3
rm -rf "$scratch"
mkdir -p "$scratch"
demo="$scratch/demo"
status=0
env -u DISPLAY -u WAYLAND_DISPLAY TOLVANE_SETUP_NO_BUILD=1 TOLVANE_BUILD_DIR="$build" \
  TOLVANE_DEMO_DIR="$demo" "$src/scripts/demo" >"$scratch/output.txt" 2>&1 || status=$?
cat "$scratch/output.txt"
echo "---- $(wc -l <"$scratch/output.txt") lines printed"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
[ "$status" = 0 ] || fail "scripts/demo exited with $status"
# The noise: the sound library's own lines, the sound device the demo never uses, a backend logged
# before the settings replace it, a settings file a fresh share directory does not have, and a
# cloud table in local-only mode.
for noise in 'ALSA lib' 'Failed to open audio playback device' \
  'Unable to get available space for local backend' 'Failed to reload config' \
  'details to DynamoDB'; do
  if grep -F -q -- "$noise" "$scratch/output.txt"; then
    fail "the demo printed library noise: $(grep -F -m 1 -- "$noise" "$scratch/output.txt")"
  fi
done
grep -F -q -- "$demo/data/public" "$scratch/output.txt" || fail "no line says where the collection is"
grep -F -q -- "TOLVANE_SHARE=$demo/explorer_share $build/src/tolvane/client/tolvane_explorer" \
  "$scratch/output.txt" || fail "no line gives the command that opens the collection"
[ -s "$demo/demo.log" ] || fail "no log file $demo/demo.log"
ls "$demo"/data/public/*.tdc >/dev/null 2>&1 || fail "no collection in $demo/data/public"
[ -s "$demo/portal.png" ] || fail "no portal picture"
[ "$failures" = 0 ] && echo "demo output: OK"
[ "$failures" = 0 ]
