#!/usr/bin/env bash
# Stages 2 and 3 and the finalize steps resume exactly: a run killed (SIGKILL through the runner's
# hooks) at any save of stage 2 or 3 - also between a collection file and its checkpoint - or at a
# finalize state or while finalize moves the data files, or stopped during stage 3, and then
# resumed with the same memory limit ends with a public collection whose index and data files
# equal, byte for byte, an uninterrupted run's, with the same bounds, digests and zoom levels in
# the collection file. A collection that cannot be opened as it stands is refused untouched.
#
# Usage: later_stages_resume_test.sh <tolvane_stages> <make_guppi> <scratch directory> [quick]
# "quick" resumes from one kill in each of stage 2, stage 3 and finalize, and runs the refused cases.
. "$(dirname "$0")/resume_test_lib.sh" "$@"

# 16-point FFTs (200 kHz bins of 2.93 MHz channels) move on by 8 samples, so a tile row of 1024
# FFT rows is one block of 8192 samples: 12 blocks give 12 tile rows, enough for two time zoom
# levels. 0.03 GB holds three decoded tiles, so stage 3 works in many small piles.
"$make_guppi" -o "$work/raw" --nchan 4 --samples 8192 --blocks 12 --noise 3 \
  --tone 1:0:22888.18359375:40 --tone 2:1:-45776.3671875:30 >/dev/null || exit 1

# Every run starts from one copy of stage 1's output (with the same key and UUID), so the whole
# collection - public and prep folders - must come out equal byte for byte.
start_from_base() {
  rm -rf "$work/$1"
  cp -r "$work/base" "$work/$1"
  cp "$work/base.key" "$work/$1.key"
}
prepare_scenario() { start_from_base "$1"; }

compare() {
  local name=$1 dir=$work/$1
  same_folders "$name" "$work/ref" "$dir" || return 1
  if [ -n "$(ls "$dir/prep/fragmented" 2>/dev/null)" ]; then
    echo "FAIL $name: fragments left"
    return 1
  fi
  echo "ok   $name"
}

# A collection that is there but cannot be opened as it stands - a damaged or missing UUID file,
# checkpoint or key file - stops the run with a clear error and changes nothing, the key file
# included: starting afresh would overwrite the collection and the only key that opens it. Only a
# missing checkpoint starts a new collection.
refused() {
  local name=$1 expected=$2 damage=$3
  local dir=$work/$1 key=$work/$1.key
  start_from_base "$name"
  (cd "$dir" && eval "$damage") || { echo "FAIL $name: could not damage the collection"; return 1; }
  cp -r "$dir" "$dir.before" && { [ ! -e "$key" ] || cp -r "$key" "$key.before"; } || return 1
  if "$stages" -d "$dir" --key-file "$key" "${common[@]}" >"$dir.log" 2>&1; then
    echo "FAIL $name: the run went on"
    return 1
  fi
  grep -qF -- "$expected" "$dir.log" || { echo "FAIL $name: $(tail -1 "$dir.log")"; return 1; }
  if [ -e "$key.before" ] || [ -e "$key" ]; then
    diff -r "$key.before" "$key" >/dev/null 2>&1 || { echo "FAIL $name: key file changed"; return 1; }
  fi
  same_folders "$name" "$dir.before" "$dir" && echo "ok   $name"
}
refused_cases() {
  local pids=() failed=0
  refused unreadable-uuid "Failed to read $work/unreadable-uuid/prep/" \
    'u=$(ls prep/*.uuid) && rm "$u" && mkdir "$u"' & pids+=($!)
  refused missing-uuid "is missing beside checkpoint" 'rm prep/*.uuid' & pids+=($!)
  refused empty-uuid 'holds "", not the UUID' ': > "$(ls prep/*.uuid)"' & pids+=($!)
  refused other-uuid 'holds "123e4567-e89b-12d3-a456-426614174000", not the UUID' \
    'printf 123e4567-e89b-12d3-a456-426614174000 > "$(ls prep/*.uuid)"' & pids+=($!)
  refused uuid-with-line-end "holds more than one line" 'echo >> "$(ls prep/*.uuid)"' & pids+=($!)
  refused cut-checkpoint "Failed to decrypt checkpoint file $work/cut-checkpoint/prep/" \
    'truncate -s -1 prep/*.chk' & pids+=($!)
  refused empty-checkpoint "is empty" ': > "$(ls prep/*.chk)"' & pids+=($!)
  refused malformed-key "does not hold a key and an IV" \
    'head -c 40 ../malformed-key.key > ../k && mv ../k ../malformed-key.key' & pids+=($!)
  refused missing-key "is missing: the collection of checkpoint" 'rm ../missing-key.key' & pids+=($!)
  refused unreadable-key "cannot be read" \
    'rm ../unreadable-key.key && mkdir ../unreadable-key.key' & pids+=($!)
  for p in "${pids[@]}"; do wait "$p" || failed=1; done
  return $failed
}

# Finalize moves every data file the index names: with a data-file limit that gives the merged
# and zoomed collection three .tds files (and four .iqs files), a run killed at any of finalize's
# writes - its first checkpoint, the public index, the first, fourth and last move, the record,
# the clear collection file, the UUID file's move, the first fragment removed - and then resumed,
# publishes them all, equal to an uninterrupted run's with the same limit.
three_data_files() {
  local common=("${common[@]}" --max-data-file-bytes 1200000)
  local ref=$work/ref3 point name failed=0
  start_from_base ref3
  run "$ref"
  if [ ! -e "$(ls "$ref"/public/*-2.tds 2>/dev/null | head -1)" ] ||
     [ -n "$(ls "$ref"/prep/*-*.tds "$ref"/prep/*-*.iqs 2>/dev/null)" ]; then
    echo "FAIL three_data_files: not three data files moved"; ls "$ref"/public "$ref"/prep; return 1
  fi
  local pids=()
  for point in finalize.data_file_moved:1 finalize.data_file_moved:4 finalize.data_file_moved:7 \
               finalize.checkpoint_saved:1 finalize.public_tdm_saved:1 finalize.record_saved:1 \
               finalize.public_tdc_saved:1 finalize.uuid_moved:1 finalize.fragment_removed:1 \
               stage3.tdc_saved:5; do
    kill_and_resume "three-files-${point/:/-}" "$point" & pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || failed=1; done
  return $failed
}
kill_and_resume() {
  local name=$1 point=$2
  start_from_base "$name"
  run "$work/$name" --kill-at "$point"
  grep -qF "killed at ${point%:*}" "$work/$name.log" || { echo "FAIL $name: not killed"; return 1; }
  run "$work/$name"
  same_folders "$name" "$ref" "$work/$name" && echo "ok   $name"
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
base=$(basename "$(ls "$work"/ref/public/*.tdm)" .tdm)
grep -q "Resuming collection $base at checkpoint stage 0" "$work/ref.log" ||
  { echo "FAIL the resumed run names its collection wrongly:"; grep "Resuming" "$work/ref.log"; exit 1; }

points=(stage2.checkpoint_saved:1 stage2.tdc_saved:2 stage2.checkpoint_saved:2
        stage3.tdc_saved:1 stage3.checkpoint_saved:1 stage3.tdc_saved:5
        finalize.checkpoint_saved:1 finalize.checkpoint_saved:2)
[ "$mode" = quick ] && points=(stage2.checkpoint_saved:1 stage3.checkpoint_saved:1 finalize.checkpoint_saved:2)
pids=()
for point in "${points[@]}"; do
  scenario "kill-${point/:/-}" --kill-at "$point" & pids+=($!)
done
refused_cases & pids+=($!)
if [ "$mode" != quick ]; then
  # Stopped in stage 3, then killed right after the resume's first collection file.
  scenario stop-then-kill --stop-after-checkpoints 3 -- --kill-at stage3.tdc_saved:1 & pids+=($!)
  three_data_files & pids+=($!)
fi
failed=0
for p in "${pids[@]}"; do wait "$p" || failed=1; done
if [ $failed != 0 ]; then
  echo "logs in $work"
  exit 1
fi
echo "all later-stage resume scenarios equal the uninterrupted run"
rm -rf "$work"
