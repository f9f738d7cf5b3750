#!/usr/bin/env bash
# Damaged input never crashes, hangs or floods the stage runner, nor is it published: every stored
# file of a collection at each stage boundary (the files a resumed run reads) is flipped, cut and
# extended, and every header card of a recording is flipped, cut, extended and set to hostile
# values; the runner then runs to the end on each. A case passes when the runner got no signal,
# ended within the time-out, stayed within the address-space limit, and either failed with a clear
# error (its last line "tolvane_stages: <message>", not a bare library exception) or ended with 0
# and
#  - for a damaged stored file: a public collection equal, byte for byte, to the undamaged run's;
#  - for a damaged header (another valid header makes another collection): a collection that reads
#    back (--show-collection) with finite values.
#
# Usage: mutation_test.sh <tolvane_stages> <make_guppi> <scratch directory> [full]
# Without "full" a reduced set of cases runs (for ctest); "full" runs every position and card.
set -uo pipefail
stages=$1
make_guppi=$2
work=$3
mode=${4:-reduced}
jobs=${MUTATION_JOBS:-$(nproc)}
timeout_s=${MUTATION_TIMEOUT:-120}
memory_kb=$((3 * 1024 * 1024))  # address space of one run
rm -rf "$work"
mkdir -p "$work/raw" "$work/cases"

# 16-point FFTs, one tile row per 1024 FFT rows: a small recording still makes every file.
"$make_guppi" -o "$work/raw" --nchan 2 --samples 8192 --blocks 3 --noise 3 \
  --tone 1:0:22888.18359375:40 >/dev/null || exit 1
raw_name=$(ls "$work/raw")
common=(--iq --bin-size 200000 --memory-gb 0.03 --threads 1)

# run <dir> [args...]: the runner on data directory <dir> with its key file, limited in time and
# address space; the status is the runner's (124 for the time-out, 128+N for signal N).
run() {
  local dir=$1 rc; shift
  # bash's "Killed" notice (a run killed through the hooks) goes to /dev/null.
  {
    (
      ulimit -v "$memory_kb"
      exec timeout -s KILL "$timeout_s" "$stages" -d "$dir" --key-file "$dir.key" "${common[@]}" "$@"
    ) >"$dir.out" 2>"$dir.err"
    rc=$?
  } 2>/dev/null
  return $rc
}

# A message is clear when the runner caught it and it is not a bare library exception.
clear_error() {
  local last
  last=$(tail -1 "$1.err")
  [[ $last == "tolvane_stages: "* ]] || return 1
  ! grep -aqE "^tolvane_stages: (std::|bad_alloc|basic_string|vector::|map::|stoi|stol|stod|stoull|unexpected return value|filesystem error|$)" <<<"$last"
}

# --- The undamaged runs ---

mkdir -p "$work/fresh/downloads"
cp "$work/raw/$raw_name" "$work/fresh/downloads/"
snapshot() {  # snapshot <name> <runner arguments>: the collection as a run so ended left it
  local name=$1; shift
  mkdir -p "$work/$name"
  cp -r "$work/fresh/downloads" "$work/fresh/prep" "$work/$name/"
  cp "$work/fresh.key" "$work/$name.key"
  run "$work/$name" "$@"
}
run "$work/fresh" --until-stage 1 || { echo "FAIL undamaged stage 1"; cat "$work/fresh.err"; exit 1; }
# Stage 1 done (killed as stage 2 saved its first collection file), stage 2 done, and finalising
# begun. A finished collection is not among them: the runner does not read it again.
snapshots=(stage1 stage2 finalize)
snapshot stage1 --kill-at stage2.tdc_saved:1
snapshot stage2 --until-stage 2
snapshot finalize --kill-at finalize.checkpoint_saved:1
mkdir -p "$work/ref"
cp -r "$work/stage1/." "$work/ref/" && cp "$work/stage1.key" "$work/ref.key"
run "$work/ref" || { echo "FAIL undamaged run"; cat "$work/ref.err"; exit 1; }
[ -n "$(ls "$work"/ref/public/*.tdm 2>/dev/null)" ] || { echo "FAIL no public collection"; exit 1; }

# --- The cases ---

flip_byte() {  # flip_byte <file> <offset>: inverts every bit of one byte
  local b
  b=$(od -An -tu1 -j"$2" -N1 "$1" | tr -d ' ')
  printf "$(printf '\\%03o' $((b ^ 0xff)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# positions <size>: the offsets flipped in a file of that size.
positions() {
  local size=$1 p
  if [ "$mode" = full ]; then
    if [ "$size" -le 4096 ]; then
      seq 5 16 $((size - 1))  # a byte of every cipher block of the small files
    else
      for p in $(seq 0 31); do echo $((p * (size - 1) / 31)); done
    fi
  else
    echo $((size / 2))
  fi
}

# Every case is a line: "file <snapshot> <relative path> <mutation> <argument>" or
# "card <block> <card index> <mutation> <value>".
list_file_cases() {
  local s f size p
  for s in "${snapshots[@]}"; do
    # The checkpoint and the UUID file have their own checks, which are not this test's.
    (cd "$work/$s" && find prep public -type f ! -name "*.chk" ! -name "*.uuid" 2>/dev/null |
      sort) | while read -r f; do
      size=$(stat -c %s "$work/$s/$f")
      [ "$size" -gt 0 ] || continue
      for p in $(positions "$size"); do echo "file $s $f flip $p"; done
      echo "file $s $f cut $((size / 2))"
      if [ "$mode" = full ]; then
        for p in 0 $((size > 16 ? size - 16 : 0)) $((size - 1)); do echo "file $s $f cut $p"; done
      fi
      echo "file $s $f extend 4096"
      if [ "$mode" = full ]; then echo "file $s $f extend 1"; echo "file $s $f extend 16"; fi
    done
  done
}

header_offset() {  # header_offset <block>: where block <block>'s header starts in the recording
  grep -abo "BACKEND = " "$work/raw/$raw_name" | sed -n "$(($1 + 1))p" | cut -d: -f1
}
card_count=$(head -c 2880 "$work/raw/$raw_name" | fold -w 80 | grep -an "^END " | cut -d: -f1)
card_count=$((card_count - 1))
hostile=(0 -1 1e3 12abc 1e308 -1e308 9223372036854775807 -9223372036854775808 nan inf 4294967296)
geometry_keys="OBSFREQ|OBSBW|CHAN_BW|OBSNCHAN|NPOL|NBITS|TBIN|BLOCSIZE|DIRECTIO|STT_IMJD|STT_SMJD|STT_OFFS|PKTIDX|PKTSIZE|NPKT"
reduced_keys="OBSFREQ|CHAN_BW|OBSNCHAN|NBITS|TBIN|BLOCSIZE|STT_IMJD|STT_SMJD"
list_card_cases() {
  local blocks=(0) b i key v
  [ "$mode" = full ] && blocks=(0 1)
  for b in "${blocks[@]}"; do
    for i in $(seq 0 $((card_count - 1))); do
      key=$(dd if="$work/raw/$raw_name" bs=1 skip=$(($(header_offset "$b") + i * 80)) count=8 \
              status=none | tr -d ' ')
      [[ $key =~ ^($reduced_keys)$ ]] || [ "$mode" = full ] || continue
      if [ "$mode" = full ]; then
        echo "card $b $i flip -"; echo "card $b $i cut -"; echo "card $b $i extend -"
      fi
      if [[ $key =~ ^($geometry_keys)$ ]]; then
        for v in "${hostile[@]}"; do
          [ "$mode" = full ] || [[ $v =~ ^(1e308|9223372036854775807|nan)$ ]] &&
            echo "card $b $i set $v"
        done
      fi
    done
  done
}

# equal_but <case dir> <data file>: the public folder equals the reference's, but the data file
# only up to the reference's size.
equal_but() {
  local ref=$work/ref/$2 f
  cmp -s -n "$(stat -c %s "$ref")" "$ref" "$1/$2" || return 1
  for f in "$work"/ref/public/*; do
    [ "$f" = "$ref" ] || cmp -s "$f" "$1/public/$(basename "$f")" || return 1
  done
  [ "$(ls "$work/ref/public" | wc -l)" = "$(ls "$1/public" | wc -l)" ]
}

# run_case <number> <case...>: prints "ok ..." or "FAIL ...".
run_case() {
  local n=$1 kind=$2 dir=$work/cases/$1 what="${*:2}"
  if [ "$kind" = file ]; then
    local snap=$3 f=$4 how=$5 arg=$6
    cp -r "$work/$snap" "$dir" && cp "$work/$snap.key" "$dir.key"
    case $how in
      flip) flip_byte "$dir/$f" "$arg" ;;
      cut) truncate -s "$arg" "$dir/$f" ;;
      extend) head -c "$arg" /dev/zero >>"$dir/$f" ;;
    esac
  else
    local block=$3 card=$4 how=$5 arg=$6 off key value
    mkdir -p "$dir/downloads"
    cp "$work/raw/$raw_name" "$dir/downloads/"
    off=$(($(header_offset "$block") + card * 80))
    key=$(dd if="$dir/downloads/$raw_name" bs=1 skip="$off" count=8 status=none)
    value=$(dd if="$dir/downloads/$raw_name" bs=1 skip=$((off + 10)) count=70 status=none |
              sed 's/ *$//')
    case $how in
      flip) value="X${value:1}"; [ "$value" = "X" ] && value="Y" ;;
      cut) value="" ;;
      extend) value="${value}7" ;;
      set) value=$arg ;;
    esac
    printf "%-8s= %-70s" "$key" "${value:0:70}" |
      dd of="$dir/downloads/$raw_name" bs=1 seek="$off" conv=notrunc status=none
  fi
  run "$dir"
  local rc=$?
  if [ $rc = 124 ] || [ $rc = 137 ]; then
    echo "FAIL $what: no end within ${timeout_s} s"; return
  elif [ $rc -ge 128 ]; then
    echo "FAIL $what: signal $((rc - 128)) ($(tail -1 "$dir.err"))"; return
  elif [ $rc != 0 ]; then
    if [ $rc = 1 ] && clear_error "$dir"; then
      echo "ok   $what: $(tail -1 "$dir.err" | cut -c1-150)"
    else
      echo "FAIL $what: status $rc, unclear error: $(tail -1 "$dir.err" | cut -c1-200)"
    fi
  elif [ "$kind" = file ]; then
    if diff -r "$work/ref/public" "$dir/public" >/dev/null 2>&1; then
      echo "ok   $what: output equal"
    elif [ "$how" = extend ] && [[ $f == *.[ti][dq]s ]] &&
      equal_but "$dir" "public/$(basename "$f")"; then
      # Bytes after a data file's last indexed chunk are never read.
      echo "ok   $what: output equal before the unread bytes appended to the data file"
    else
      echo "FAIL $what: exit 0 with other output: $(diff -rq "$work/ref/public" "$dir/public" 2>&1 | head -2 | tr '\n' ' ')"
    fi
  else
    if run "$dir" --show-collection && ! grep -qiE "nan|inf" "$dir.out"; then
      echo "ok   $what: read back"
    else
      echo "FAIL $what: exit 0 with a collection that does not read back: $(tail -1 "$dir.err")"
    fi
  fi
  rm -rf "$dir" "$dir.key"
}

{ list_file_cases; list_card_cases; } >"$work/cases.txt"
total=$(wc -l <"$work/cases.txt")
n=0
while read -r line; do
  n=$((n + 1))
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  # shellcheck disable=SC2086
  run_case $n $line >"$work/cases/$n.result" &
done <"$work/cases.txt"
wait
cat "$work"/cases/*.result >"$work/results.txt"
failed=$(grep -c "^FAIL" "$work/results.txt")
grep "^FAIL" "$work/results.txt"
echo "$total cases ($mode): $((total - failed)) passed, $failed failed"
if [ "$failed" != 0 ]; then
  echo "results in $work/results.txt"
  exit 1
fi
rm -rf "$work"
