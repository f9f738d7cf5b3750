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

run() {
  local dir=$1; shift
  ("$stages" -d "$dir" --key-file "$dir.key" "${common[@]}" --log-level info "$@" >>"$dir.log" 2>&1; true) 2>/dev/null
}

# Every run starts from one copy of stage 1's output (with the same key and UUID), so the whole
# collection - public and prep folders - must come out equal byte for byte.
start_from_base() {
  rm -rf "$work/$1"
  cp -r "$work/base" "$work/$1"
  cp "$work/base.key" "$work/$1.key"
}

compare() {
  local name=$1 dir=$work/$1 ref=$work/ref
  if ! diff -r "$ref" "$dir" >/dev/null; then
    echo "FAIL $name: $(diff -rq "$ref" "$dir" | head -3 | tr '\n' ' ')"
    return 1
  fi
  if [ -n "$(ls "$dir/prep/fragmented" 2>/dev/null)" ]; then
    echo "FAIL $name: fragments left"
    return 1
  fi
  echo "ok   $name"
}

# One scenario: runs with the given hook arguments in turn (each separated by "--"), then a
# plain run to the end, then the comparison.
scenario() {
  local name=$1; shift
  local dir=$work/$name args=()
  start_from_base "$name"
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

# The base: stage 1 done, killed as stage 2 had written its first collection file and not yet its
# checkpoint (the stage-1 checkpoint is still the one on disk).
mkdir -p "$work/base/downloads"
mv "$work"/raw/* "$work/base/downloads/"
common=(--iq --bin-size 200000 --memory-gb 0.03)
run "$work/base" --kill-at stage2.tdc_saved:1
grep -q 'Stage 1 done' "$work/base.log" || { echo "FAIL base run:"; cat "$work/base.log"; exit 1; }

start_from_base ref
run "$work/ref"
[ -n "$(ls "$work"/ref/public/*.tdm 2>/dev/null)" ] || { echo "FAIL no public collection"; cat "$work/ref.log"; exit 1; }

pids=()
for point in stage2.checkpoint_saved:1 stage2.tdc_saved:2 stage2.checkpoint_saved:2 \
             stage3.tdc_saved:1 stage3.checkpoint_saved:1 stage3.tdc_saved:5 \
             finalize.checkpoint_saved:1 finalize.checkpoint_saved:2; do
  scenario "kill-${point/:/-}" --kill-at "$point" & pids+=($!)
done
# Stopped in stage 3, then killed right after the resume's first collection file.
scenario stop-then-kill --stop-after-checkpoints 3 -- --kill-at stage3.tdc_saved:1 & pids+=($!)
failed=0
for p in "${pids[@]}"; do wait "$p" || failed=1; done
if [ $failed != 0 ]; then
  echo "logs in $work"
  exit 1
fi
echo "all later-stage resume scenarios equal the uninterrupted run"
rm -rf "$work"
