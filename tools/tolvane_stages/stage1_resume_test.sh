#!/usr/bin/env bash
# Stage 1 resumes exactly: a run interrupted anywhere (SIGKILL through the runner's hooks, or a
# stop request) and then resumed with the same memory limit leaves level-0 output equal, byte for
# byte, to an uninterrupted run's: every fragmented .tdm/.iqm/.tds/.iqs file, and the bounds and
# index digests of the collection file. Resumed with a smaller limit, the merged collection is
# equal to an uninterrupted run's at the larger one.
#
# The reference run is single-threaded, all others use every core.
#
# The fixture has IQ tiles on, two frequency passes (one tile column per pass, the band straddling
# a tile edge), two groups (two files at one centre frequency, a third at another) and a time gap
# inside each file of the first group.
#
# Usage: stage1_resume_test.sh <tolvane_stages> <make_guppi> <scratch directory> [quick]
# "quick" runs only smaller_budget, during_replay, checkpoint_3 and stop_requests.
. "$(dirname "$0")/resume_test_lib.sh" "$@"

# Packets of 128 bytes hold 8 samples of the 4 channels; a block 1024 packets; an FFT row moves
# on by 32 samples (nfft 64). The first file has a gap of one packet (shorter than an FFT row),
# the second, which goes on with the scan, one of 4101 packets (more than a tile row of 32768
# samples, and no whole number of rows).
gen() { "$make_guppi" -o "$work/raw" --nchan 4 --samples 8192 --blocks 6 --pktsize 128 --noise 3 "$@" >/dev/null; }
gen --index 0 --gap-before 4 --gap-packets 1 --tone 1:0:22888.18359375:40 --tone 2:1:-45776.3671875:30 || exit 1
gen --index 1 --pktidx 6145 --gap-before 2 --gap-packets 4101 --tone 2:0:91552.734375:25 || exit 1
gen --index 2 --obsfreq 1511.71875 --stt-smjd 3610 --tone 0:1:4577.63671875:30 || exit 1

common=(--raw-dir "$work/raw" --iq --bin-size 60000 --memory-gb 0.03 --until-stage 1)

# Level-0 output of a data directory against the reference's: the fragmented files, and the
# collection's bounds and digests.
compare() {
  local name=$1 dir=$work/$1 ref=$work/ref
  local failed=0
  same_folders "$name" "$ref/prep/fragmented" "$dir/prep/fragmented" || failed=1
  if ! diff <("$stages" -d "$ref" --key-file "$ref.key" "${common[@]}" --show-collection) \
            <("$stages" -d "$dir" --key-file "$dir.key" "${common[@]}" --show-collection); then
    echo "FAIL $name: collection bounds or digests differ"; failed=1
  fi
  [ $failed = 0 ] && echo "ok   $name"
  return $failed
}

# The reference runs on one thread, the interrupted runs on all cores: the output must not depend
# on the number of threads either.
run "$work/ref" --threads 1
grep -q "Stage 1 done" "$work/ref.log" || { echo "FAIL: the uninterrupted run failed"; cat "$work/ref.log"; exit 1; }
checkpoints=$(grep -o '[0-9]* checkpoints' "$work/ref.log" | cut -d' ' -f1)
echo "uninterrupted run: $checkpoints checkpoints"
[ "${checkpoints:-0}" -ge 8 ] || { echo "FAIL: the fixture makes too few checkpoints"; exit 1; }

# Resumed on a busier machine: a run killed inside a pass and resumed with a smaller memory limit
# finishes the interrupted pass with its own width and sizes only later passes anew, so the
# merged collection (stage 2) equals an uninterrupted run's at the larger limit. Twenty channels
# span three tile columns: two per pass at 0.06 GB, one at 0.03 GB. The first kill falls inside
# the first pass, the second inside the last.
mkdir -p "$work/wide_raw"
"$make_guppi" -o "$work/wide_raw" --nchan 20 --obsfreq 1479.3 --samples 8192 --blocks 6 --noise 3 \
  --tone 3:0:22888.18359375:40 --tone 12:1:-45776.3671875:30 >/dev/null || exit 1
smaller_budget() {
  local common=(--raw-dir "$work/wide_raw" --iq --bin-size 60000 --until-stage 2)
  local ref=$work/wide_ref failed=0 n name dir f
  run "$ref" --memory-gb 0.06
  grep -q "Stage 2 done" "$ref.log" || { echo "FAIL smaller_budget: the uninterrupted run failed"; return 1; }
  for n in 1 3; do
    name=smaller_budget_$n dir=$work/smaller_budget_$n
    run "$dir" --memory-gb 0.06 --kill-at "stage1.checkpoint_saved:$n"
    run "$dir" --memory-gb 0.03
    for f in "$ref"/prep/*.tdm "$ref"/prep/*.iqm "$ref"/prep/*-*.tds "$ref"/prep/*-*.iqs; do
      cmp -s "$f" "$dir/prep/$(basename "$f")" || { echo "FAIL $name: $(basename "$f") differs"; failed=1; }
    done
    if ! diff <("$stages" -d "$ref" --key-file "$ref.key" "${common[@]}" --memory-gb 0.03 --show-collection) \
              <("$stages" -d "$dir" --key-file "$dir.key" "${common[@]}" --memory-gb 0.03 --show-collection); then
      echo "FAIL $name: collection bounds or digests differ"; failed=1
    fi
    [ $failed = 0 ] && echo "ok   $name"
  done
  return $failed
}

# A collection whose strongest pixel lies below 0 dB keeps that maximum: all-zero samples give
# -100 dB everywhere.
mkdir -p "$work/zero_raw"
"$make_guppi" -o "$work/zero_raw" --nchan 4 --samples 8192 --blocks 2 --noise 0 >/dev/null || exit 1
below_zero() {
  local common=(--raw-dir "$work/zero_raw" --bin-size 60000 --memory-gb 0.03 --until-stage 1)
  local power
  run "$work/zero"
  power=$("$stages" -d "$work/zero" --key-file "$work/zero.key" "${common[@]}" --show-collection |
          sed -n 's/^power //p')
  if ! awk -v p="$power" 'BEGIN { split(p, b, " "); exit !(b[2] + 0 < -99 && b[2] + 0 > -101) }'; then
    echo "FAIL below_zero: power bounds '$power', not about -100 dB"
    return 1
  fi
  echo "ok   below_zero"
}

pids=()
smaller_budget & pids+=($!)
scenario during_replay --kill-at stage1.checkpoint_saved:2 -- --kill-at stage1.replay_block:3 & pids+=($!)
scenario checkpoint_3 --kill-at stage1.checkpoint_saved:3 & pids+=($!)
scenario stop_requests --stop-after-checkpoints 2 -- --stop-after-checkpoints 3 & pids+=($!)
if [ "$mode" != quick ]; then
  below_zero & pids+=($!)
  scenario before_first_checkpoint --kill-at stage1.block:3 & pids+=($!)
  scenario tiles_before_checkpoint --kill-at stage1.tiles_saved:2 & pids+=($!)
  scenario tiles_before_checkpoint_late --kill-at stage1.tiles_saved:5 & pids+=($!)
  scenario between_tdc_and_chk --kill-at stage1.tdc_written:2 -- --kill-at stage1.tdc_written:3 & pids+=($!)
  scenario checkpoint_1 --kill-at stage1.checkpoint_saved:1 & pids+=($!)
  scenario checkpoint_chain --kill-at stage1.checkpoint_saved:4 -- --kill-at stage1.checkpoint_saved:2 \
    -- --kill-at stage1.checkpoint_saved:1 & pids+=($!)
  for n in $(seq 5 "$checkpoints"); do
    scenario "checkpoint_$n" --kill-at "stage1.checkpoint_saved:$n" & pids+=($!)
  done
fi

status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
if [ $status = 0 ]; then
  echo "all scenarios resumed exactly"
  rm -rf "$work"
fi
exit $status
