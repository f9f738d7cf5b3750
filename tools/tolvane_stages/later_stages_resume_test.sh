#!/usr/bin/env bash
# Stages 2 and 3 and the finalize steps resume exactly: a run killed (SIGKILL through the runner's
# hooks) at any save of stage 2 or 3 - also between a collection file and its checkpoint - or at a
# finalize state, or stopped during stage 3, and then resumed with the same memory limit ends with
# a public collection whose index and data files equal, byte for byte, an uninterrupted run's,
# with the same bounds, digests and zoom levels in the collection file.
#
# Usage: later_stages_resume_test.sh <tolvane_stages> <make_guppi> <scratch directory>
set -uo pipefail
stages=$1
make_guppi=$2
work=$3
rm -rf "$work"
mkdir -p "$work/raw"

# 16-point FFTs (200 kHz bins of 2.93 MHz channels) move on by 8 samples, so a tile row of 1024
# FFT rows is one block of 8192 samples: 12 blocks give 12 tile rows, enough for two time zoom
# levels. 0.03 GB holds three decoded tiles, so stage 3 works in many small piles.
"$make_guppi" -o "$work/raw" --nchan 4 --samples 8192 --blocks 12 --noise 3 \
  --tone 1:0:22888.18359375:40 --tone 2:1:-45776.3671875:30 >/dev/null || exit 1
common=(--raw-dir "$work/raw" --iq --bin-size 200000 --memory-gb 0.03)

run() {
  local dir=$1; shift
  ("$stages" -d "$dir" --key-file "$dir.key" "${common[@]}" --log-level info "$@" >>"$dir.log" 2>&1; true) 2>/dev/null
}

# The public collection's index and data files, and the collection's text.
compare() {
  local name=$1 dir=$work/$1 ref=$work/ref failed=0
  if ! diff <(cd "$ref/public" && ls | grep -v '\.uuid$\|\.tdc$') \
            <(cd "$dir/public" && ls | grep -v '\.uuid$\|\.tdc$') >/dev/null; then
    echo "FAIL $name: public files differ in name"; failed=1
  else
    for f in "$ref"/public/*.tds "$ref"/public/*.tdm "$ref"/public/*.iqs "$ref"/public/*.iqm; do
      if ! cmp -s "$f" "$dir/public/$(basename "$f")"; then
        echo "FAIL $name: $(basename "$f") differs"; failed=1
      fi
    done
  fi
  if [ -n "$(ls "$dir/prep/fragmented" 2>/dev/null)" ]; then
    echo "FAIL $name: fragments left"; failed=1
  fi
  if ! diff <("$stages" -d "$ref" --key-file "$ref.key" "${common[@]}" --show-collection) \
            <("$stages" -d "$dir" --key-file "$dir.key" "${common[@]}" --show-collection); then
    echo "FAIL $name: collection bounds, digests or zoom levels differ"; failed=1
  fi
  [ $failed = 0 ] && echo "ok   $name"
  return $failed
}

# One scenario: runs with the given hook arguments in turn (each separated by "--"), then a
# plain run to the end, then the comparison.
scenario() {
  local name=$1; shift
  local dir=$work/$name args=()
  for a in "$@" --; do
    if [ "$a" = "--" ]; then
      [ ${#args[@]} -gt 0 ] && run "$dir" "${args[@]}"
      args=()
    else
      args+=("$a")
    fi
  done
  run "$dir"
  compare "$name"
}

run "$work/ref"
if [ ! -f "$work/ref/public/$(cd "$work/ref/public" && ls | grep '\.tdm$' | head -1)" ]; then
  echo "FAIL reference run made no public collection"; cat "$work/ref.log"; exit 1
fi
saves=$(grep -c . <(grep -o 'Stage 3 done.*' "$work/ref.log"))
failed=0
for point in stage2.tdc_saved:1 stage2.checkpoint_saved:1 stage2.tdc_saved:2 \
             stage2.checkpoint_saved:2 stage3.tdc_saved:1 stage3.checkpoint_saved:1 \
             stage3.tdc_saved:4 stage3.checkpoint_saved:4 stage3.tdc_saved:9 \
             finalize.checkpoint_saved:1 finalize.checkpoint_saved:2; do
  scenario "kill-${point/:/-}" --kill-at "$point" || failed=1
done
# Killed twice in stage 3, the second time right after the resume's first collection file.
scenario twice --kill-at stage3.checkpoint_saved:3 -- --kill-at stage3.tdc_saved:1 || failed=1
[ "$saves" -ge 1 ] || { echo "FAIL no stage 3 in the reference log"; failed=1; }
if [ $failed != 0 ]; then
  echo "logs in $work"
  exit 1
fi
echo "all later-stage resume scenarios equal the uninterrupted run"
