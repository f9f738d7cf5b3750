#!/usr/bin/env bash
# The IQ extraction benchmark over three tile geometries of one recording: a synthetic GUPPI
# recording of 2 channels (10.65 s; --smoke: 0.6 s) goes through the stage runner with IQ tiles at
# FFT bins of 60 kHz (64-point FFTs: a 10 s region spans about 900 tiles in time), 250 Hz (16384
# points) and 10 Hz (the default, 524288 points: a 100 kHz band is 8 x 2237 columns), and
# iq_extract_bench runs on the three collections (its own --smoke regions with --smoke).
#
# Usage: iq_extract_bench.sh <make_guppi> <tolvane_stages> <iq_extract_bench> <scratch> [--smoke]
#        [bench options...]
# The collections stay in <scratch> and are made again only when missing (remove it to start
# afresh); the bench's options (--no-reference) follow.
set -euo pipefail
make_guppi=$1
stages=$2
bench=$3
work=$4
shift 4
smoke=
if [ "${1:-}" = "--smoke" ]; then
  smoke=--smoke
  shift
fi

# 262144 samples of 2.9296875 MHz channels a block: 119 blocks are 10.65 s.
blocks=119
samples=262144
if [ -n "$smoke" ]; then
  blocks=7
fi
mkdir -p "$work/raw"
raw=$work/raw/blc00_guppi_57000_03600_SYNTH_0000.raw
if ! [ -f "$raw" ]; then
  "$make_guppi" -o "$work/raw" --index 0 --nchan 2 --samples "$samples" --blocks "$blocks" \
    --noise 3 --tone 1:0:22888.18359375:40 --tone 0:1:-45776.3671875:30 >/dev/null
fi
dirs=()
for bin in 60000 250 10; do
  dir=$work/bin$bin
  if ! ls "$dir"/public/*.tdc >/dev/null 2>&1; then
    rm -rf "$dir"
    mkdir -p "$dir/downloads"
    ln -s "$raw" "$dir/downloads/"
    "$stages" -d "$dir" --iq --bin-size "$bin" --memory-gb 1 >"$dir.log" 2>&1 || {
      echo "stage runner failed for $bin Hz bins:"
      tail -n 40 "$dir.log"
      exit 1
    }
  fi
  dirs+=("$dir")
done
uptime
"$bench" "${dirs[@]}" $smoke "$@"
