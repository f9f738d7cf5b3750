#!/usr/bin/env bash
# The ctest fixture stage_two_recordings: two consecutive recordings of one scan (file 0 and file
# 1, PKTIDX continuing), tone A (channel 1, polarisation 0, +22888.18 Hz) only in the first and
# tone B (channel 1, polarisation 0, -45776.37 Hz) only in the second, made into one collection
# with IQ tiles by one stage run. The second recording's front-end setting starts where it starts,
# while its IQ tiles sit on the grid of the scan's first block.
# Usage: stage_two_recordings.sh MAKE_GUPPI TOLVANE_STAGES DIR
set -euo pipefail
make_guppi=$1
stages=$2
dir=$3
rm -rf "$dir"
mkdir -p "$dir/downloads"
# 24 blocks of 4 channels x 8192 samples x 2 polarisations x 2 bytes = 16 packets of 8192 bytes.
common=(-o "$dir/downloads" --nchan 4 --samples 8192 --blocks 24 --noise 3)
"$make_guppi" "${common[@]}" --index 0 --pktidx 0 --seed 1 \
  --tone 1:0:22888.18359375:40 >/dev/null
"$make_guppi" "${common[@]}" --index 1 --pktidx 384 --seed 2 \
  --tone 1:0:-45776.3671875:40 >/dev/null
"$stages" -d "$dir" --iq --bin-size 60000 --memory-gb 0.03 >"$dir/stages.log" 2>&1 || {
  tail -n 40 "$dir/stages.log" >&2
  exit 1
}
ls "$dir"/public/*.tdc "$dir"/public/*.iqm
