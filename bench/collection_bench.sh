#!/usr/bin/env bash
# Whole-collection benchmark: a synthetic GUPPI recording of 1x, 2x, 4x and 8x a base length goes
# through stages 1 to 3 and the finalize file steps with the headless stage runner at one fixed
# memory limit; prints the time of each stage so that the growth with the input size shows.
# Then stage 3 over two recordings a day apart (its cost must follow the tiles, not the time
# span), stage 3 of one recording at several memory limits (the peak of its planes file beside
# the collection's size), stage 1 alone at fine time resolution over 1x to 16x a base length (its
# time per input MB must stay flat), and, when BENCH_MOSAIC names the level0_mosaic tool and vips
# is installed, stage 3 of the longest recording beside `vips dzsave` building a pyramid of PNG
# tiles from the same level-0 mosaic (images written per second; stage 3 writes three PNGs per
# tile).
#
# Usage: collection_bench.sh <tolvane_stages> <make_guppi> <scratch directory> [--smoke]
# Environment: BENCH_MEMORY_GB (default 0.5), BENCH_BASE_BLOCKS (blocks of the 1x recording),
# BENCH_NCHAN (channels), BENCH_BIN_HZ (FFT bin width), BENCH_FINE_BIN_HZ and BENCH_FINE_NCHAN
# (the fine-resolution stage-1 table), BENCH_PLANES_NCHAN and BENCH_PLANES_BLOCKS (channels and
# blocks of the planes table; default 4x the base length), BENCH_MOSAIC (level0_mosaic).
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
guppi() {
  "$make_guppi" --nchan "$nchan" --samples 8192 --noise 3 --tone 1:0:22888.18359375:40 \
    --tone 2:1:-45776.3671875:30 "$@" >/dev/null
}
# Stage times from a runner log.
t() { sed -n "s/^$1 done in \([0-9.]*\) s.*/\1/p" "$2" | tail -1; }
tiles_of() { echo $(( $(stat -c %s "$(ls "$1"/public/*.tdm)") / 88 )); }

printf '%-6s %9s %9s %10s %10s %10s %10s %10s\n' length "raw MB" tiles "stage 1 s" "stage 2 s" \
  "stage 3 s" "final. s" "total s"
for m in "${multiples[@]}"; do
  dir=$work/x$m
  mkdir -p "$dir/downloads"
  guppi -o "$dir/downloads" --blocks $((base_blocks * m))
  raw_mb=$(du -sm "$dir/downloads" | cut -f1)
  start=$(date +%s.%N)
  "$stages" -d "$dir" --bin-size "$bin_hz" --memory-gb "$memory_gb" >"$dir.log" 2>&1 || {
    echo "stage runner failed for ${m}x:"; cat "$dir.log"; exit 1; }
  end=$(date +%s.%N)
  printf '%-6s %9s %9s %10s %10s %10s %10s %10.3f\n' "${m}x" "$raw_mb" "$(tiles_of "$dir")" \
    "$(t 'Stage 1' "$dir.log")" "$(t 'Stage 2' "$dir.log")" "$(t 'Stage 3' "$dir.log")" \
    "$(t 'Finalize' "$dir.log")" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
  rm -rf "$dir/downloads"
  longest=$dir
done

# Two recordings of the base length, one day apart, in one collection.
dir=$work/gap
mkdir -p "$dir/downloads"
guppi -o "$dir/downloads" --blocks "$base_blocks" --stt-imjd 57000
guppi -o "$dir/downloads" --blocks "$base_blocks" --stt-imjd 57001
"$stages" -d "$dir" --bin-size "$bin_hz" --memory-gb "$memory_gb" >"$dir.log" 2>&1 || {
  echo "stage runner failed for the day gap:"; cat "$dir.log"; exit 1; }
printf '\n%-28s %9s %10s %10s\n' "two recordings, 1 day apart" tiles "stage 1 s" "stage 3 s"
printf '%-28s %9s %10s %10s\n' "1x + 1x" "$(tiles_of "$dir")" "$(t 'Stage 1' "$dir.log")" \
  "$(t 'Stage 3' "$dir.log")"
rm -rf "$dir"

# Stage 3 of one recording at memory limits from one pile for everything down to piles of three
# tiles: the peak size of the stage's unnamed planes file (sampled from the runner's open files)
# beside the finished collection's size, and the stage's time.
planes_nchan=${BENCH_PLANES_NCHAN:-9}
planes_blocks=${BENCH_PLANES_BLOCKS:-$((base_blocks * 4))}
planes_limits=(1000 1 0.3 0.1 0.03)
if [ "$smoke" = "--smoke" ]; then planes_limits=(1000 0.03); fi
dir=$work/planes
mkdir -p "$dir/downloads"
"$make_guppi" --nchan "$planes_nchan" --samples 8192 --noise 3 --tone 1:0:22888.18359375:40 \
  -o "$dir/downloads" --blocks "$planes_blocks" >/dev/null
"$stages" -d "$dir" --bin-size "$bin_hz" --memory-gb "$memory_gb" --until-stage 2 \
  >"$dir.log" 2>&1 || { echo "stage runner failed for the planes table:"; cat "$dir.log"; exit 1; }
# The largest size of a ".stage3-planes-" file open in process $1 until it ends.
planes_peak() {
  local peak=0 size f
  while kill -0 "$1" 2>/dev/null; do
    for f in /proc/"$1"/fd/*; do
      case "$(readlink "$f" 2>/dev/null)" in
        */.stage3-planes-*)
          size=$(stat -L -c %s "$f" 2>/dev/null || echo 0)
          if [ "$size" -gt "$peak" ]; then peak=$size; fi ;;
      esac
    done
    sleep 0.02
  done
  echo "$peak"
}
printf '\n%-28s %12s %14s %10s\n' "stage 3 of ${planes_nchan} channels at" "planes MB" \
  "collection MB" "stage 3 s"
for limit in "${planes_limits[@]}"; do
  run=$work/planes-$limit
  rm -rf "$run"
  cp -a "$dir" "$run"
  "$stages" -d "$run" --bin-size "$bin_hz" --memory-gb "$limit" >"$run.log" 2>&1 &
  pid=$!
  peak=$(planes_peak "$pid")
  wait "$pid" || { echo "stage runner failed at ${limit} GB:"; cat "$run.log"; exit 1; }
  printf '%-28s %12.1f %14.1f %10s\n' "${limit} GB" "$(awk -v b="$peak" 'BEGIN { print b / 1e6 }')" \
    "$(awk -v b="$(du -sb "$run/public" | cut -f1)" 'BEGIN { print b / 1e6 }')" \
    "$(t 'Stage 3' "$run.log")"
  rm -rf "$run" "$run.log"
done
rm -rf "$dir" "$dir.log"

# Stage 1 alone at fine time resolution (short FFTs: a tile row every few blocks, so many
# checkpoints) over 1x to 16x a base length: the time per input MB must stay flat (a checkpoint
# costs the same however long the recording already is).
fine_hz=${BENCH_FINE_BIN_HZ:-100000}
fine_nchan=${BENCH_FINE_NCHAN:-8}
fine_multiples=(1 2 4 8 16)
fine_base=$base_blocks
if [ "$smoke" = "--smoke" ]; then fine_multiples=(1 2); fi
printf '\n%-28s %9s %9s %10s %10s\n' "stage 1, ${fine_hz} Hz bins" "raw MB" tiles "stage 1 s" \
  "s per MB"
for m in "${fine_multiples[@]}"; do
  dir=$work/fine$m
  mkdir -p "$dir/downloads"
  "$make_guppi" --nchan "$fine_nchan" --samples 8192 --noise 3 --tone 1:0:22888.18359375:40 \
    -o "$dir/downloads" --blocks $((fine_base * m)) >/dev/null
  raw_mb=$(du -sm "$dir/downloads" | cut -f1)
  "$stages" -d "$dir" --bin-size "$fine_hz" --memory-gb "$memory_gb" --until-stage 1 \
    >"$dir.log" 2>&1 || { echo "stage runner failed for fine ${m}x:"; cat "$dir.log"; exit 1; }
  s1=$(t 'Stage 1' "$dir.log")
  tiles=$(( $(stat -c %s "$(ls "$dir"/prep/fragmented/*.tdm)") / 88 ))
  printf '%-28s %9s %9s %10s %10.4f\n' "${m}x" "$raw_mb" "$tiles" "$s1" \
    "$(awk -v s="$s1" -v mb="$raw_mb" 'BEGIN { print (mb > 0 ? s / mb : 0) }')"
  rm -rf "$dir"
done

# The pyramid peer on the longest recording's level-0 mosaic.
if [ -n "${BENCH_MOSAIC:-}" ] && command -v vips >/dev/null 2>&1; then
  read -r width height level0 < <("$BENCH_MOSAIC" "$longest/public" "$work/mosaic.raw")
  vips rawload "$work/mosaic.raw" "$work/mosaic.v" "$width" "$height" 1
  rm -f "$work/mosaic.raw"
  start=$(date +%s.%N)
  vips dzsave "$work/mosaic.v" "$work/dz" --tile-size 1024 --overlap 0 --suffix .png \
    --depth onetile
  end=$(date +%s.%N)
  dz_s=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
  dz_images=$(find "$work/dz_files" -name '*.png' | wc -l)
  total=$(tiles_of "$longest")
  s3=$(t 'Stage 3' "$longest.log")
  printf '\n%-30s %9s %9s %10s\n' "pyramid of the ${multiples[-1]}x mosaic" images "s" images/s
  printf '%-30s %9s %9s %10.1f\n' "stage 3 (3 PNGs per tile)" $(( 3 * (total - level0) )) "$s3" \
    "$(awk -v n=$(( 3 * (total - level0) )) -v s="$s3" 'BEGIN { print (s > 0 ? n / s : 0) }')"
  printf '%-30s %9s %9.3f %10.1f\n' "vips dzsave (${width}x${height})" "$dz_images" "$dz_s" \
    "$(awk -v n="$dz_images" -v s="$dz_s" 'BEGIN { print n / s }')"
  rm -rf "$work/dz_files" "$work/dz.dzi" "$work/mosaic.v"
fi
