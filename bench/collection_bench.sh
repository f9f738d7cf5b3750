#!/usr/bin/env bash
# Whole-collection benchmark: a synthetic GUPPI recording of 1x, 2x, 4x and 8x a base length goes
# through stages 1 to 3 and the finalize file steps with the headless stage runner at one fixed
# memory limit; prints the time of each stage so that the growth with the input size shows.
#
# Usage: collection_bench.sh <tolvane_stages> <make_guppi> <scratch directory> [--smoke]
# Environment: BENCH_MEMORY_GB (default 0.5), BENCH_BASE_BLOCKS (blocks of the 1x recording),
# BENCH_NCHAN (channels), BENCH_BIN_HZ (FFT bin width).
set -euo pipefail
stages=$1
make_guppi=$2
work=$3
smoke=${4:-}

memory_gb=${BENCH_MEMORY_GB:-0.5}
nchan=${BENCH_NCHAN:-32}
bin_hz=${BENCH_BIN_HZ:-20000}
# 20 kHz bins of 2.93 MHz channels: 256-point FFTs moving on by 128 samples, so one tile row
# (1024 FFT rows) is 16 blocks of 8192 samples; 32 channels span 8 to 9 tile columns.
base_blocks=${BENCH_BASE_BLOCKS:-64}
multiples=(1 2 4 8)
if [ "$smoke" = "--smoke" ]; then
  base_blocks=8
  nchan=4
  multiples=(1 2)
fi

rm -rf "$work"
mkdir -p "$work"
printf '%-6s %9s %9s %10s %10s %10s %10s %10s\n' length "raw MB" tiles "stage 1 s" "stage 2 s" \
  "stage 3 s" "final. s" "total s"
for m in "${multiples[@]}"; do
  dir=$work/x$m
  mkdir -p "$dir/downloads"
  "$make_guppi" -o "$dir/downloads" --nchan "$nchan" --samples 8192 --blocks $((base_blocks * m)) \
    --noise 3 --tone 1:0:22888.18359375:40 --tone 2:1:-45776.3671875:30 >/dev/null
  raw_mb=$(du -sm "$dir/downloads" | cut -f1)
  start=$(date +%s.%N)
  "$stages" -d "$dir" --bin-size "$bin_hz" --memory-gb "$memory_gb" >"$dir.log" 2>&1 || {
    echo "stage runner failed for ${m}x:"; cat "$dir.log"; exit 1; }
  end=$(date +%s.%N)
  t() { sed -n "s/^$1 done in \([0-9.]*\) s.*/\1/p" "$dir.log" | tail -1; }
  tdm=$(ls "$dir"/public/*.tdm)
  tiles=$(( $(stat -c %s "$tdm") / 88 ))
  printf '%-6s %9s %9s %10s %10s %10s %10s %10.3f\n' "${m}x" "$raw_mb" "$tiles" "$(t 'Stage 1')" \
    "$(t 'Stage 2')" "$(t 'Stage 3')" "$(t 'Finalize')" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
  rm -rf "$dir/downloads"
done
