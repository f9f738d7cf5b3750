#!/usr/bin/env bash
# A damaged or hostile archive list never crashes, hangs or floods the Engine's job: the list of
# three recordings (complete in the downloads folder, linked to a closed port so that the download
# stage only verifies them) is flipped, cut and extended byte by byte, its entries get hostile
# field values (sizes 0 and huge, sample times 0 and NaN, links of other schemes, 50,000-character
# hosts, texts that are not UTF-8, ...) and it is grown to 100,000 entries; tools/tolvane_job then
# runs the job over the three recordings, named, on each. A case passes when the job got no signal,
# ended within the time-out (which only guards against a hang) and the address-space limit, and
# either
#  - ended with a clear error: exit 1 ("tolvane_job: cannot start the job: ...") or a failed or
#    stopped job with its error text, neither a bare library exception; or
#  - completed with the undamaged result: public data files equal, byte for byte, to the undamaged
#    run's.
#
# Usage: archive_list_mutation_test.sh <tolvane_job> <tolvane_settings> <make_guppi>
#        <make_oda_list> <flatc> <schemas dir> <scratch directory> [full]
# Without "full" a reduced set of cases runs (for ctest); "full" flips every byte of the list and
# sets every hostile value in every entry (about 1,700 cases; MUTATION_FLIP_STRIDE=N flips every
# Nth byte only). MUTATION_JOBS cases run at once.
set -uo pipefail
job=$1 settings=$2 make_guppi=$3 make_oda_list=$4 flatc=$5 schemas=$6 work=$7
mode=${8:-reduced}
jobs=${MUTATION_JOBS:-$(nproc)}
timeout_s=${MUTATION_TIMEOUT:-300}
stride=${MUTATION_FLIP_STRIDE:-1}  # "full": flip every stride-th byte, cut at every 4 x stride-th
memory_kb=$((4 * 1024 * 1024))  # address space of one run
rm -rf "$work"
mkdir -p "$work/raw" "$work/cases"
fail() { echo "FAIL $*"; exit 1; }
# Nothing may reach a cloud service; the list's links name a closed port.
export AWS_ENDPOINT_URL=http://127.0.0.1:9
base_url=http://127.0.0.1:9/data/

# Two recordings after each other at one OBSFREQ, one in the adjacent band at the time of the
# first (a neighbour, so the job takes all three; 64-point FFTs).
gen() { "$make_guppi" -o "$work/raw" --nchan 4 --samples 8192 --blocks 4 --noise 3 "$@" >/dev/null; }
gen --index 1 --tone 1:0:22888.18359375:40 || exit 1
gen --index 2 --pktidx 64 --tone 2:1:-45776.3671875:30 || exit 1
gen --index 3 --obsfreq 1511.71875 --tone 0:0:4577.63671875:30 || exit 1
names=$(cd "$work/raw" && ls | tr '\n' ',' | sed 's/,$//')
list=$work/list.fb
"$make_oda_list" -o "$list" --base-url "$base_url" "$work/raw"/*.raw >/dev/null || fail "make_oda_list"
"$flatc" --json --strict-json --raw-binary --allow-non-utf8 -o "$work" "$schemas/oda_list.fbs" -- \
  "$list" || fail "flatc cannot read the list"
entries=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["files"]))' \
  "$work/list.json")
[ "$entries" = 3 ] || fail "the list holds $entries entries"

# setup <dir>: a share directory with settings for local resources only and a data directory whose
# downloads hold the recordings.
setup() {
  mkdir -p "$1/share" "$1/data/downloads"
  cp "$work/raw"/*.raw "$1/data/downloads/"
  TOLVANE_SHARE=$1/share "$settings" server.tolvane_public.local=require \
    server.engine.iq_default=true server.engine.memory_limit_method=2 \
    server.engine.memory_limit=1 server.engine.min_disk_space_GB=1 \
    "server.local_backends.0.data_directory=$1/data" server.local_backends.0.enable=true \
    >/dev/null 2>&1
}

# run <dir>: the job over the list <dir>.fb, limited in time and address space; the status is the
# job's (137 for the time-out, 128+N for signal N).
run() {
  local dir=$1 rc
  {
    (
      ulimit -v "$memory_kb"
      export TOLVANE_SHARE=$dir/share
      exec timeout -s KILL "$timeout_s" "$job" SYNTH --list "$dir.fb" --files "$names" \
        --bin-size 60000 --data-server-domain .0.0.1 --monitor-tick-ms 100
    ) >"$dir.out" 2>"$dir.err"
    rc=$?
  } 2>/dev/null
  return $rc
}

# The public files' MD5s but the collection file's (its UUID differs between collections).
public_sums() { (cd "$1/data/public" 2>/dev/null && md5sum ./*.tdm ./*.tds ./*.iqm ./*.iqs 2>&1); }

# A message is clear when the job or the tool caught it and it is not a bare library exception.
clear_error() {
  local last
  last=$(tail -1 "$1.err")
  [ -n "$last" ] || return 1
  ! grep -aqE "^(tolvane_job: cannot start the job: )?(std::|bad_alloc|basic_string|vector::|map::|stoi|stol|stod|stoull|unexpected return value|filesystem error|type_error|\[json\.exception)" <<<"$last"
}

# --- The undamaged run ---

setup "$work/ref" || fail "tolvane_settings"
cp "$list" "$work/ref.fb"
run "$work/ref" || { cat "$work/ref.err"; tail -20 "$work/ref.out"; fail "undamaged run"; }
reference=$(public_sums "$work/ref")
[ -n "$(ls "$work"/ref/data/public/*.tds 2>/dev/null)" ] || fail "no public collection"

# --- The cases ---

list_size=$(stat -c %s "$list")
hosts50k=$(head -c 50000 /dev/zero | tr '\0' 'h')
name_of() { sed -n "$(($1 + 1))p" <<<"${names//,/$'\n'}"; }

# Every case is a line: "bytes flip|cut|extend <n>", "field <entry> <field> <value>" or
# "list <shape>". Values are JSON (strings in JSON quotes; \xff is a raw byte for flatc).
list_cases() {
  local p e v f
  if [ "$mode" = full ]; then
    for p in $(seq 0 "$stride" $((list_size - 1))); do echo "bytes flip $p"; done
    for p in $(seq 0 $((4 * stride)) $((list_size - 1))); do echo "bytes cut $p"; done
    for p in 1 7 16 4096; do echo "bytes extend $p"; done
  else
    for p in $(seq 0 31); do echo "bytes flip $((p * (list_size - 1) / 31))"; done
    for p in 0 11 $((list_size / 2)) $((list_size - 1)); do echo "bytes cut $p"; done
    echo "bytes extend 4096"
  fi
  local all_entries=(1)
  [ "$mode" = full ] && all_entries=(0 1 2)
  for e in "${all_entries[@]}"; do
    # Sizes and sample times.
    for v in 0 18446744073709551615; do echo "field $e size_bytes $v"; done
    for v in 0 nan; do echo "field $e tbin $v"; done
    if [ "$mode" = full ]; then
      for v in 1 10000 9223372036854775808; do echo "field $e size_bytes $v"; done
      for v in -1 inf 1e-300 1e300; do echo "field $e tbin $v"; done
      for f in center_frequency bandwidth duration start_utc; do
        for v in nan inf -inf 0 -1e308 1e308; do echo "field $e $f $v"; done
      done
    fi
    # Links: other schemes, hostile hosts and names.
    local name
    name=$(name_of "$e")
    for v in "\"ftp://127.0.0.1:9/data/$name\"" "\"file:///etc/$name\"" "\"\"" \
      "\"http://$hosts50k/$name\"" "\"http://127.0.0.1:9/data/\\xff$name\""; do
      echo "field $e download_link $v"
    done
    if [ "$mode" = full ]; then
      for v in "\"gopher://127.0.0.1:9/$name\"" "\"data:,$name\"" "\"127.0.0.1:9/data/$name\"" \
        "\"http://127.0.0.1:9/data/../../$name\"" "\"http://127.0.0.1:9/data/\"" \
        "\"http://$hosts50k\"" "\"https://$hosts50k:443/$name\"" \
        "\"http://127.0.0.1:9/$(head -c 60000 /dev/zero | tr '\0' 'n').raw\""; do
        echo "field $e download_link $v"
      done
    fi
    # Texts that are not UTF-8, and digests of the wrong form.
    for f in md5_sum object; do echo "field $e $f \"\\xff\\xfe\""; done
    echo "field $e md5_sum \"\""
    if [ "$mode" = full ]; then
      for f in file_type observer telescope utc_time header_errs; do
        echo "field $e $f \"\\xff\""
      done
      echo "field $e md5_sum \"$(head -c 32 /dev/zero | tr '\0' 'F')\""
      echo "field $e md5_sum \"$(head -c 50000 /dev/zero | tr '\0' 'a')\""
      echo "field $e object \"\""
    fi
  done
  echo "list many_others"
  echo "list reversed"
  echo "list empty"
  if [ "$mode" = full ]; then
    echo "list many_same_object"
    echo "list duplicated"
  fi
}

# make_list <case dir> <case...>: the damaged list at <case dir>.fb.
make_list() {
  local dir=$1 kind=$2
  case $kind in
    bytes)
      cp "$list" "$dir.fb"
      case $3 in
        flip)
          local b
          b=$(od -An -tu1 -j"$4" -N1 "$dir.fb" | tr -d ' ')
          printf "$(printf '\\%03o' $((b ^ 0xff)))" |
            dd of="$dir.fb" bs=1 seek="$4" conv=notrunc status=none
          ;;
        cut) truncate -s "$4" "$dir.fb" ;;
        extend) head -c "$4" /dev/zero >>"$dir.fb" ;;
      esac
      ;;
    field | list)
      python3 - "$work/list.json" "$dir.json" "${@:2}" <<'PY' || return 1
import json, sys
src, out, kind = sys.argv[1], sys.argv[2], sys.argv[3]
doc = json.load(open(src))
files = doc["files"]
def dump(doc):
    # JSON of the list, with the raw values (nan, inf, \xff escapes) written as flatc reads them.
    return json.dumps(doc)
text = None
if kind == "field":
    entry, field, value = int(sys.argv[4]), sys.argv[5], sys.argv[6]
    marker = "@@VALUE@@"
    files[entry][field] = marker
    text = dump(doc).replace(json.dumps(marker), value)
else:
    shape = sys.argv[4]
    if shape == "reversed":
        doc["files"] = files[::-1]
    elif shape == "empty":
        doc["files"] = []
    elif shape == "duplicated":
        doc["files"] = files + files
    elif shape in ("many_others", "many_same_object"):
        extra = []
        for i in range(100000 - len(files)):
            e = dict(files[i % len(files)])
            e["download_link"] = e["download_link"].replace(".raw", "_%06d.raw" % i)
            e["start_utc"] = e["start_utc"] + 1000.0 * (i + 1)
            if shape == "many_others":
                e["object"] = "OTHER%05d" % (i % 5000)
            extra.append(e)
        doc["files"] = files + extra
    text = dump(doc)
open(out, "w").write(text)
PY
      "$flatc" --allow-non-utf8 -b -o "$(dirname "$dir")" "$schemas/oda_list.fbs" "$dir.json" ||
        return 1
      mv "$dir.bin" "$dir.fb"
      ;;
  esac
}

# run_case <number> <case...>: prints "error ...", "same ..." or "FAIL ...".
run_case() {
  local n=$1 dir=$work/cases/$1 what
  what=$(cut -c1-120 <<<"${*:2}")
  setup "$dir" || { echo "FAIL $what: tolvane_settings"; return; }
  make_list "$dir" "${@:2}" || { echo "FAIL $what: the case's list cannot be made"; return; }
  run "$dir"
  local rc=$?
  if [ $rc = 137 ]; then
    echo "FAIL $what: no end within ${timeout_s} s (or killed)"
  elif [ $rc -ge 128 ]; then
    echo "FAIL $what: signal $((rc - 128)) ($(tail -1 "$dir.err" | cut -c1-200))"
  elif [ $rc != 0 ]; then
    if clear_error "$dir"; then
      echo "error $what: exit $rc: $(tail -1 "$dir.err" | cut -c1-150)"
    else
      echo "FAIL $what: exit $rc, unclear error: $(tail -1 "$dir.err" | cut -c1-200)"
    fi
  elif [ "$(public_sums "$dir")" = "$reference" ]; then
    echo "same $what: the undamaged result"
  else
    echo "FAIL $what: exit 0 with other output: $(diff <(echo "$reference") <(public_sums "$dir") | head -3 | tr '\n' ' ')"
  fi
  rm -rf "$dir" "$dir.fb" "$dir.json"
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
failed=$(grep -c "^FAIL" "$work/results.txt")
errors=$(grep -c "^error" "$work/results.txt")
same=$(grep -c "^same" "$work/results.txt")
cut -c1-220 "$work/results.txt"
echo "$total cases ($mode): $errors clear errors, $same undamaged results, $failed failures"
if [ "$failed" != 0 ] || [ $((errors + same + failed)) != "$total" ]; then
  echo "results in $work/results.txt"
  exit 1
fi
rm -rf "$work"
