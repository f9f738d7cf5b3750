#!/usr/bin/env bash
# The stage runner prepares its collection with the job library's code, from raw files or from an
# archive list, and the two give the same collection:
# - three recordings (two consecutive at one centre frequency, one at another) with IQ tiles give
#   a collection file with three front-end settings, one per recording, and IQ chunks whose `fes`
#   is the position of the recording they came from (so below 3);
# - the same recordings taken from their archive list (tools/make_oda_list) by object give a public
#   collection file equal, under flatc --json, to the raw files' except for the collection UUID;
# - a list whose MD5 of a file is wrong is refused before anything is written.
#
# Usage: archive_list_test.sh <tolvane_stages> <make_guppi> <make_oda_list> <flatc> <schemas dir>
#        <scratch directory>
set -uo pipefail
stages=$1 make_guppi=$2 make_oda_list=$3 flatc=$4 schemas=$5 work=$6
rm -rf "$work"
mkdir -p "$work/raw"
fail() { echo "FAIL $*"; exit 1; }

# 64-point FFTs (60 kHz bins): a tile row of 1024 rows is 4 blocks of 8192 samples.
gen() { "$make_guppi" -o "$work/raw" --nchan 4 --samples 8192 --blocks 4 --noise 3 "$@" >/dev/null; }
gen --index 0 --tone 1:0:22888.18359375:40 || exit 1
gen --index 1 --pktidx 64 --tone 2:1:-45776.3671875:30 || exit 1
gen --index 2 --obsfreq 1511.71875 --tone 0:0:4577.63671875:30 || exit 1
job=(--raw-dir "$work/raw" --iq --bin-size 60000 --memory-gb 0.03)

# The collection file in clear as flatc's JSON, without its UUID.
tdc_json() {
  local dir=$1 tdc
  tdc=$(ls "$dir"/public/*.tdc) || return 1
  "$flatc" --json --raw-binary --no-warnings -o "$dir" "$schemas/tdc_metadata.fbs" -- "$tdc" ||
    return 1
  grep -v '^ *uuid: ' "$dir/$(basename "${tdc%.tdc}").json"
}

# From the raw files: stage 1 first, to look at the fragmented IQ index, then the rest.
"$stages" -d "$work/raw-files" --key-file "$work/raw-files.key" "${job[@]}" --until-stage 1 \
  >"$work/raw-files.log" 2>&1 || { cat "$work/raw-files.log"; fail "stage 1 on the raw files"; }
iqm=$(ls "$work"/raw-files/prep/fragmented/*.iqm) || fail "no fragmented IQ index"
# 88-byte records of eleven int64 words: ti, fi, fes, ci, ...
records=$(od -An -v -t d8 -w88 "$iqm")
fes=$(awk '{ print $3 }' <<<"$records" | sort -un | tr '\n' ' ')
[ "$fes" = "0 1 2 " ] || fail "IQ chunks carry fes values '$fes', not each of 0 1 2"
# Each recording is one tile row (32768 samples, 1024 rows of 32): the second recording's chunks
# are those of row 1, and they carry its position, 1.
wrong=$(awk '($1 == 1) != ($3 == 1)' <<<"$records" | wc -l)
[ "$wrong" = 0 ] || fail "$wrong IQ chunks mix up the second recording's row and fes 1"
"$stages" -d "$work/raw-files" --key-file "$work/raw-files.key" "${job[@]}" \
  >>"$work/raw-files.log" 2>&1 || { cat "$work/raw-files.log"; fail "finishing the raw files' collection"; }
tdc_json "$work/raw-files" >"$work/raw-files.json" || fail "flatc cannot decode the collection file"
settings=$(grep -c 'channelsHz: \[' "$work/raw-files.json")
[ "$settings" = 3 ] || fail "$settings front-end settings, not 3"
echo "ok   three recordings: three front-end settings, fes 0 1 2"

# From their archive list, by object.
"$make_oda_list" -o "$work/list.fb" "$work"/raw/*.raw >/dev/null || fail "make_oda_list"
"$stages" -d "$work/list" --key-file "$work/list.key" "${job[@]}" --oda-list "$work/list.fb" \
  --object SYNTH >"$work/list.log" 2>&1 || { cat "$work/list.log"; fail "the run on the list"; }
tdc_json "$work/list" >"$work/list.json" || fail "flatc cannot decode the list run's collection"
diff "$work/raw-files.json" "$work/list.json" || fail "the collections differ"
echo "ok   raw files and their archive list give the same collection"

# A wrong MD5 in the list: refused, nothing written.
name=$(basename "$(ls "$work"/raw/*_0001.raw)")
"$make_oda_list" -o "$work/bad.fb" --md5 "$name=0123456789abcdef0123456789abcdef" \
  "$work"/raw/*.raw >/dev/null || fail "make_oda_list --md5"
if "$stages" -d "$work/bad" --key-file "$work/bad.key" "${job[@]}" --oda-list "$work/bad.fb" \
  --object SYNTH >"$work/bad.log" 2>&1; then
  fail "a list with a wrong MD5 was accepted"
fi
grep -q "the archive list says 0123456789abcdef0123456789abcdef" "$work/bad.log" ||
  { cat "$work/bad.log"; fail "no clear error for the wrong MD5"; }
[ ! -e "$work/bad" ] || fail "the refused run wrote $(ls -R "$work/bad")"
echo "ok   a wrong MD5 in the list is refused"

rm -rf "$work"
