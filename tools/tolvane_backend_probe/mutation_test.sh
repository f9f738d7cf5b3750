#!/usr/bin/env bash
# Damaged input never crashes or hangs the Explorer's backends: every file the Explorer reads of a
# collection (the public files .tdc, .uuid, .tdm, .tds, .iqm, .iqs, a tag file of its tag folder
# and the Engine's local record file that holds its central digest) is flipped, cut and extended,
# then served by the local backend (with and without digest checks) and by the HTTP backend over
# the loopback nginx of the http_server fixture; the probe walks it (lists, loads, reads every
# chunk: tolvane_backend_probe ... walk) under an address-space limit and a time-out. A case
# passes when the probe got no signal, ended within the time-out and
#  - ended with 0 and printed the undamaged run's lines ("undamaged"), or
#  - refused what the damage reached ("clear error"): it failed with a caught message (its last
#    line "probe: <message>", not a bare library exception), or ended with 0 and every line that
#    differs from the undamaged run's is a refusal ("invalid <id>", "load failed ...", a chunk
#    "refused");
#  - where nothing can tell the damage (no digest checks, and tag files, which carry none), ended
#    with 0 and printed other lines ("unverified").
# The digests with checks on come from the local record file alone (--local-records): no cloud
# service is needed.
#
# Usage: mutation_test.sh <tolvane_backend_probe> <staged collection dir> <http_server state dir>
#                         <scratch directory> [full]
# Without "full" a reduced set of cases runs (for ctest); "full" runs every position, all the data
# files and the HTTP backend without digest checks too. MUTATION_JOBS (default nproc),
# MUTATION_TIMEOUT (seconds per probe run, default 60) and MUTATION_MEMORY_KB (address space of one
# run, default 3 GiB; "unlimited" for a sanitizer build) tune it; MUTATION_VERBOSE=1 prints every
# case's verdict, not only the failures.
set -uo pipefail
probe=$1
staged=$2
http_state=$3
work=$4
mode=${5:-reduced}
jobs=${MUTATION_JOBS:-$(nproc)}
timeout_s=${MUTATION_TIMEOUT:-60}
memory_kb=${MUTATION_MEMORY_KB:-$((3 * 1024 * 1024))}
# The HTTP cases are served from a folder of the fixture's document root named after the scratch
# directory's, so that two runs (release and sanitizer builds) keep apart.
http_folder=explorer_mutations_$(basename "$work")
http_root=$http_state/public/$http_folder
rm -rf "$work" "$http_root"
mkdir -p "$work/cases" "$http_root"
trap 'rm -rf "$http_root"' EXIT

port=$(sed -n 's/^PLAIN_PORT=//p' "$http_state/ports.env" 2>/dev/null)
[ -n "$port" ] || { echo "FAIL no http_server fixture (no $http_state/ports.env)"; exit 1; }
tdc=$(ls "$staged"/public/*.tdc 2>/dev/null | head -1)
[ -n "$tdc" ] || { echo "FAIL no staged collection in $staged/public"; exit 1; }
id=$(basename "$tdc" .tdc)
uuid=$(cat "$staged/public/$id.uuid")

# --- The undamaged collection: its public files, a tag and the Engine's record of its digest ---

base=$work/base
mkdir -p "$base/public" "$base/share/collection_records"
cp "$staged"/public/"$id"* "$base/public/"
TOLVANE_SHARE=$base/share "$probe" local "$base" sample-tag "$id" >"$work/tag.out" 2>&1 || {
  echo "FAIL sample tag"; cat "$work/tag.out"; exit 1
}
digest=$(b3sum --no-names "$base/public/$id.tdc")
printf '{"uuid":{"S":"%s"},"collection_id":{"S":"%s"},"metadata":{"M":{"basename":{"S":"%s"}}},"plain_tdc_hash":{"S":"%s"}}\n' \
  "$uuid" "$id" "$id" "$digest" >"$base/share/collection_records/${id}_$uuid.json"

# The backends a case is served by. A "strict" one checks digests: only undamaged results and
# clear errors pass.
#   local         local backend, no digest checks
#   local-hashes  local backend, digests checked against the record file
#   http          HTTP backend, digests checked against the record file
#   http-nohash   HTTP backend, no digest checks (full set only)
strict() { [ "$1" = local-hashes ] || [ "$1" = http ]; }

# walk <backend> <case dir> <output stem>: the probe's walk over the case's files, limited in time
# and address space; the status is the probe's (124 or 137 for the time-out, 128+N for signal N).
walk() {
  local backend=$1 dir=$2 out=$3 rc args
  case $backend in
    local) args=(local "$dir") ;;
    local-hashes) args=(local "$dir" --hashes --local-records) ;;
    http | http-nohash)
      # Port 80 after the folder: the base URL is the folder's ("http://127.0.0.1:<port>/<dir>/").
      local folder=$http_root/$(basename "$dir")
      rm -rf "$folder" && mkdir -p "$folder" && cp -rl "$dir/public/." "$folder/"
      args=(http "127.0.0.1:$port/$http_folder/$(basename "$dir")/:80" --local-records)
      [ "$backend" = http-nohash ] && args+=(--no-hashes)
      ;;
  esac
  {
    (
      [ "$memory_kb" = unlimited ] || ulimit -v "$memory_kb"
      export TOLVANE_SHARE=$dir/share
      exec timeout -s KILL "$timeout_s" "$probe" "${args[@]}" walk
    ) >"$out.out" 2>"$out.err"
    rc=$?
  } 2>/dev/null
  [ "${folder:-}" ] && rm -rf "$folder"
  return $rc
}

# The probe's own message ("probe: ..."; log lines of the backends' threads may follow it).
message() { grep -a "^probe: " "$1.err" | tail -1; }
# A failure is clear when the probe caught it and it is not a bare library exception.
clear_error() {
  local last
  last=$(message "$1")
  [ -n "$last" ] || return 1
  ! grep -aqE "^probe: (std::|bad_alloc|basic_string|vector::|map::|stoi|stol|stod|stoull|unexpected return value|filesystem error|$)" <<<"$last"
}

# Lines of a walk that refuse something instead of showing it.
refusal='^(invalid [0-9a-f]{32}|load failed [0-9a-f]{32}: .*|(tds|iq) [0-9a-f]{32} .* refused)$'

backends=(local local-hashes http)
[ "$mode" = full ] && backends+=(http-nohash)
for b in "${backends[@]}"; do
  cp -r "$base" "$work/ref-$b"
  walk "$b" "$work/ref-$b" "$work/ref-$b" ||
    { echo "FAIL undamaged walk ($b)"; tail -5 "$work/ref-$b.err"; exit 1; }
  grep -qxE "$refusal" "$work/ref-$b.out" &&
    { echo "FAIL undamaged walk ($b) refuses:"; grep -xE "$refusal" "$work/ref-$b.out"; exit 1; }
  grep -q "^loaded $id " "$work/ref-$b.out" || { echo "FAIL undamaged walk ($b) loads nothing"; exit 1; }
  [ "$b" = local ] && ! grep -q "^tag $id " "$work/ref-$b.out" && { echo "FAIL no tag listed"; exit 1; }
  rm -rf "$work/ref-$b"
done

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
    # 32 spread over the file: about one in every few index records of the staged collection.
    for p in $(seq 0 31); do echo $((p * (size - 1) / 31)); done | uniq
  else
    echo $((size / 3)) $((size * 2 / 3))
  fi
}

# The files of a case, relative to the collection's folder, each with the backends that read it.
# The reduced set takes the first data file of each kind; the tag file is the local backend's only
# (the HTTP backend keeps no tags); the record file matters only where digests are checked.
list_files() {
  local f
  (cd "$base" && find public share -type f | sort) | while read -r f; do
    case $f in
      public/"$id"/*.tdt) echo "$f local" ;;
      share/*) echo "$f local-hashes http" ;;
      public/*-[1-9]*.tds | public/*-[1-9]*.iqs) [ "$mode" = full ] && echo "$f ${backends[*]}" ;;
      public/*) echo "$f ${backends[*]}" ;;
    esac
  done
}

# Every case is a line: "<relative path> <mutation> <argument> <backend>".
list_cases() {
  local f size p b rest
  list_files | while read -r f rest; do
    size=$(stat -c %s "$base/$f")
    for b in $rest; do
      for p in $(positions "$size"); do echo "$f flip $p $b"; done
      echo "$f cut $((size / 2)) $b"
      if [ "$mode" = full ]; then
        for p in 0 $((size > 16 ? size - 16 : 0)) $((size - 1)); do echo "$f cut $p $b"; done
        echo "$f extend 1 $b"
        echo "$f extend 88 $b"
      fi
      echo "$f extend 4096 $b"
    done
  done
}

# run_case <number> <file> <mutation> <argument> <backend>: prints "<verdict> <case>: <detail>"
# with verdict undamaged, clear, unverified or FAIL.
run_case() {
  local n=$1 f=$2 how=$3 arg=$4 b=$5 dir=$work/cases/$1 what="$2 $3 $4 ($5)" rc
  # Links to the undamaged files, and a copy of the one damaged.
  cp -rl "$base" "$dir" && cp --remove-destination "$base/$f" "$dir/$f"
  case $how in
    flip) flip_byte "$dir/$f" "$arg" ;;
    cut) truncate -s "$arg" "$dir/$f" ;;
    extend) head -c "$arg" /dev/zero >>"$dir/$f" ;;
  esac
  walk "$b" "$dir" "$dir"
  rc=$?
  local ref=$work/ref-$b.out
  if [ $rc = 124 ] || [ $rc = 137 ]; then
    echo "FAIL $what: no end within ${timeout_s} s"
  elif [ $rc -ge 128 ]; then
    echo "FAIL $what: signal $((rc - 128)) ($(tail -1 "$dir.err"))"
  elif [ $rc != 0 ]; then
    if [ $rc = 1 ] && clear_error "$dir"; then
      echo "clear $what: $(message "$dir" | cut -c1-150)"
    else
      echo "FAIL $what: status $rc, unclear error: $(tail -1 "$dir.err" | cut -c1-200)"
    fi
  elif cmp -s "$ref" "$dir.out"; then
    echo "undamaged $what"
  elif ! grep -vxFf "$ref" "$dir.out" | grep -qvxE "$refusal"; then
    # Refusals, or only lines left out (a tag skipped with a warning).
    local first
    first=$(grep -vxFf "$ref" "$dir.out" | head -1)
    [ -n "$first" ] || first="left out: $(grep -vxFf "$dir.out" "$ref" | head -1)"
    echo "clear $what: $(cut -c1-150 <<<"$first")"
  elif ! strict "$b" || [[ $f == *.tdt ]]; then
    echo "unverified $what: $(grep -vxFf "$ref" "$dir.out" | grep -vxE "$refusal" | head -1 | cut -c1-150)"
  else
    echo "FAIL $what: other output: $(grep -vxFf "$ref" "$dir.out" | grep -vxE "$refusal" | head -1 | cut -c1-200)"
  fi
  # A sanitizer report fails the case whatever the probe's status.
  if grep -qE "^(==[0-9]+==ERROR|SUMMARY: (Address|Leak|UndefinedBehavior)Sanitizer)|runtime error: " "$dir.err"; then
    echo "FAIL $what: sanitizer report: $(grep -m1 -E "ERROR|runtime error" "$dir.err" | cut -c1-200)"
  fi
  rm -rf "$dir" "$dir.out" "$dir.err"
}

list_cases >"$work/cases.txt"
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
count() { grep -c "^$1 " "$work/results.txt"; }
failed=$(grep "^FAIL " "$work/results.txt" | cut -d: -f1 | sort -u | wc -l)
if [ -n "${MUTATION_VERBOSE:-}" ]; then cat "$work/results.txt"; else grep "^FAIL" "$work/results.txt"; fi
echo "$total cases ($mode): $(count undamaged) undamaged, $(count clear) clear errors," \
  "$(count unverified) unverified (no digest checks or a tag file), $failed failed"
if [ "$failed" != 0 ]; then
  echo "results in $work/results.txt"
  exit 1
fi
rm -rf "$work"
