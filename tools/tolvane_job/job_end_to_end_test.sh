#!/usr/bin/env bash
# A whole local-only job run by tolvane_job over the loopback nginx of the "nginx" fixture:
# three recordings (two after each other at one OBSFREQ, one in the adjacent band at the time of
# the first, so that the neighbour rule takes all three), one already in the
# downloads folder, two cut short. Checks the transfers (Range headers), the downloads' MD5s,
# the public collection against the stage runner's from the same list entries, the checkpoint
# (decrypted with the stored key) and the local collection record. Then the variants: a rerun of
# the finished job, SIGKILL at points of stages 1-3 and finalize, a stop at stage TWO and its
# rerun, SIGTERM and its rerun, Force Clean, Download only, a block with one polarisation and a
# block that repeats the time of the one before it.
#
# Usage: job_end_to_end_test.sh <tolvane_job> <tolvane_settings> <tolvane_stages> <make_guppi>
#        <make_oda_list> <flatc> <schemas dir> <nginx state dir> <scratch dir>
set -uo pipefail
job=$1 settings=$2 stages=$3 make_guppi=$4 make_oda_list=$5 flatc=$6 schemas=$7 nginx=$8 work=$9

fail() {
  echo "FAIL: $*"
  exit 1
}

port=$(cat "$nginx/port") || fail "nginx is not running"
folder=job_e2e_$$
www=$nginx/www/$folder
rm -rf "$work" "$www"
mkdir -p "$work" "$www"
trap 'rm -rf "$www"' EXIT
# Nothing may reach a cloud service.
export AWS_ENDPOINT_URL=http://127.0.0.1:9
export TOLVANE_SHARE=$work/share
mkdir -p "$TOLVANE_SHARE"

# 16 FFT rows of 1024 points (bin size 4000 Hz of 2.93 MHz channels) per block of 8192 samples.
gen() { "$make_guppi" -o "$www" --nchan 4 --samples 8192 --blocks 6 --noise 3 "$@" >/dev/null; }
gen --index 1 --tone 1:0:22888.18359375:40 || exit 1
gen --index 2 --pktidx 96 --tone 2:1:-45776.3671875:30 || exit 1
gen --index 3 --obsfreq 1511.71875 --tone 0:0:4577.63671875:30 || exit 1
r1=blc00_guppi_57000_03600_SYNTH_0001.raw
r2=blc00_guppi_57000_03600_SYNTH_0002.raw
r3=blc00_guppi_57000_03600_SYNTH_0003.raw
list=$TOLVANE_SHARE/oda_files_valid.fb
"$make_oda_list" -o "$list" --base-url "http://127.0.0.1:$port/$folder/" "$www"/*.raw >/dev/null ||
  fail "make_oda_list"
run_args=(SYNTH --bin-size 4000 --data-server-domain .0.0.1 --monitor-tick-ms 200)

# Settings as the configuration window would set them; each data directory must exist first.
use_data() {
  mkdir -p "$work/$1"
  "$settings" server.tolvane_public.local=require server.engine.iq_default=true \
    server.engine.memory_limit_method=2 server.engine.memory_limit=1 \
    server.engine.min_disk_space_GB=1 "server.local_backends.0.data_directory=$work/$1" \
    server.local_backends.0.enable=true >/dev/null 2>&1 || fail "tolvane_settings"
}

# The public files' MD5s but the collection file's (its UUID differs between collections).
public_sums() { (cd "$work/$1/public" && md5sum ./*.tdm ./*.tds ./*.iqm ./*.iqs); }

tdc_json() {
  local tdc
  tdc=$(ls "$1"/*.tdc) || return 1
  "$flatc" --json --raw-binary --no-warnings -o "$2" "$schemas/tdc_metadata.fbs" -- "$tdc" ||
    return 1
  grep -v '^ *uuid: ' "$2/$(basename "${tdc%.tdc}").json"
}

# The key and IV of the only collection record: "KEY IV".
record_key() {
  python3 -c '
import json, sys
item = json.load(open(sys.argv[1]))
m = item["metadata"]["M"]
print(m["encryption_key"]["S"], m["encryption_iv"]["S"], item.get("plain_tdc_hash", {}).get("S", ""))
' "$1"
}

# ---- The job ----
use_data main
mkdir -p "$work/main/downloads"
cp "$www/$r1" "$work/main/downloads/"
head -c 9999 "$www/$r2" >"$work/main/downloads/$r2"
head -c 12345 "$www/$r3" >"$work/main/downloads/$r3"
log_start=$(stat -c %s "$nginx/logs/access.log" 2>/dev/null || echo 0)
"$job" "${run_args[@]}" >"$work/main.log" 2>&1
status=$?
if [ $status -ne 0 ]; then
  # The cause is logged long before the last status lines: keep every error and warning.
  grep -E '\[(error|critical|warning)\]' "$work/main.log"
  tail -30 "$work/main.log"
  fail "the job ended with $status"
fi
tail -1 "$work/main.log" | grep -qx "COMPLETED FINALIZE" || fail "last line: $(tail -1 "$work/main.log")"

# 1. Only the missing bytes were fetched.
ranges() { tail -c +$((log_start + 1)) "$nginx/logs/access.log" | grep "^/$folder/$1 " | cut -d'"' -f2 | tr '\n' ' '; }
[ "$(ranges "$r1")" = "" ] || fail "$r1 was requested: $(ranges "$r1")"
# (A range ends at the recording's last byte: nothing past the listed size is asked for.)
last() { echo $(($(stat -c %s "$www/$1") - 1)); }
[ "$(ranges "$r2")" = "bytes=0-9999 bytes=10000-$(last "$r2") " ] || fail "$r2 ranges: $(ranges "$r2")"
[ "$(ranges "$r3")" = "bytes=12345-$(last "$r3") " ] || fail "$r3 ranges: $(ranges "$r3")"
# 2. The downloads are the recordings.
for r in "$r1" "$r2" "$r3"; do
  [ "$(md5sum <"$work/main/downloads/$r")" = "$(md5sum <"$www/$r")" ] || fail "MD5 of $r"
done
# 3. The stage runner makes the same collection from the same list entries.
"$stages" -d "$work/ref" --raw-dir "$work/main/downloads" --oda-list "$list" --object SYNTH \
  --bin-size 4000 --iq --memory-gb 1 >"$work/ref.log" 2>&1 || fail "the stage runner"
[ "$(public_sums main)" = "$(public_sums ref)" ] || fail "public data files differ from the runner's"
diff <(tdc_json "$work/main/public" "$work/main") <(tdc_json "$work/ref/public" "$work/ref") ||
  fail "the collection files differ beyond their UUIDs"
id=$(basename "$(ls "$work"/main/public/*.tdc)" .tdc)
read -r key iv plain_hash < <(record_key "$(ls "$TOLVANE_SHARE"/collection_records/*.json)")
openssl enc -d -aes-256-cbc -K "$key" -iv "$iv" -in "$work/main/prep/$id.chk" \
  -out "$work/chk.bin" || fail "the checkpoint does not decrypt with the stored key"
"$flatc" --json --strict-json --raw-binary -o "$work" "$schemas/checkpoint.fbs" -- "$work/chk.bin" ||
  fail "flatc cannot read the checkpoint"
python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); sys.exit(0 if c["stage"]==3 and c["finalize"]["step"] in (2,"COMPLETE") else 1)' \
  "$work/chk.json" || fail "checkpoint $(cat "$work/chk.json")"
# 4. The record holds the digest of the clear collection file.
[ "$plain_hash" = "$(b3sum --no-names "$work/main/public/$id.tdc")" ] || fail "plain_tdc_hash"
echo "ok   job"
reference=$(public_sums main)

# ---- A finished job again: only finalize, the same public folder ----
# (The recordings named as a user types a list: a blank after each comma is not in the name.)
before=$(cd "$work/main/public" && md5sum ./*)
"$job" "${run_args[@]}" --files "$r1, $r2,  $r3" >"$work/rerun.log" 2>&1 ||
  fail "rerun: $(tail -3 "$work/rerun.log")"
grep -q "Finalize chkpt found with tdc in clear" "$work/rerun.log" || fail "rerun: no clear checkpoint"
grep -q "Stage1\]" "$work/rerun.log" && fail "rerun ran stage 1"
[ "$(cd "$work/main/public" && md5sum ./*)" = "$before" ] || fail "rerun changed public"
echo "ok   rerun"

# ---- SIGKILL at points of every stage, then a rerun ----
kill_run() {
  local name=$1 point=$2
  use_data "$name"
  mkdir -p "$work/$name/downloads"
  cp "$work/main/downloads/"* "$work/$name/downloads/"
  "$job" "${run_args[@]}" --kill-at "$point" >"$work/$name.log" 2>&1
  local status=$?
  [ $status -eq 137 ] || fail "$name: not killed at $point (exit $status)"
  "$job" "${run_args[@]}" >"$work/$name.rerun.log" 2>&1 ||
    fail "$name: rerun $(tail -3 "$work/$name.rerun.log")"
  [ "$(public_sums "$name")" = "$reference" ] || fail "$name: public differs"
  echo "ok   killed at $point"
}
kill_run k1 stage1.checkpoint_saved:1
kill_run k2 stage2.tdc_saved:1
kill_run k3 stage3.checkpoint_saved:1
kill_run k4 finalize.uuid_moved:1
kill_run k5 finalize.checkpoint_saved:2

# ---- A stop at stage TWO, then the rerun ----
use_data stop
mkdir -p "$work/stop/downloads" && cp "$work/main/downloads/"* "$work/stop/downloads/"
"$job" "${run_args[@]}" --stop-at-stage TWO >"$work/stop.log" 2>"$work/stop.err"
status=$?
[ $status -eq 4 ] || fail "stop at TWO: exit $status"
grep -q "Processing stopped" "$work/stop.log" || fail "stop at TWO: no 'Processing stopped'"
"$job" "${run_args[@]}" >"$work/stop.rerun.log" 2>&1 || fail "stop rerun"
grep -Eq "chkpt found. Resuming step [12]" "$work/stop.rerun.log" || fail "stop rerun: no resume"
[ "$(public_sums stop)" = "$reference" ] || fail "stop rerun: public differs"
echo "ok   stop at TWO and rerun"

# ---- SIGTERM ends the job STOPPED: exit 4, and the rerun resumes ----
# The job raises the signal itself after stage 1's first checkpoint and waits there until the stop
# has reached the Engine, so the signal lies inside the job on a fast machine as on a slow one.
use_data term
mkdir -p "$work/term/downloads" && cp "$work/main/downloads/"* "$work/term/downloads/"
"$job" "${run_args[@]}" --signal-at stage1.checkpoint_saved:1:TERM >"$work/term.log" 2>&1
status=$?
[ $status -eq 4 ] || { tail -5 "$work/term.log"; fail "SIGTERM: exit $status"; }
grep -q "stop requested by signal 15" "$work/term.log" || fail "SIGTERM: the signal was not seen"
grep -q "Processing stopped" "$work/term.log" || fail "SIGTERM: no 'Processing stopped'"
"$job" "${run_args[@]}" >"$work/term.rerun.log" 2>&1 ||
  fail "SIGTERM rerun: $(tail -3 "$work/term.rerun.log")"
grep -q "chkpt found. Resuming" "$work/term.rerun.log" || fail "SIGTERM rerun: no resume"
[ "$(public_sums term)" = "$reference" ] || fail "SIGTERM rerun: public differs"
echo "ok   SIGTERM and rerun"

# ---- Force Clean: a new key, the same data ----
use_data main
old_uuid=$(cat "$work/main/public/$id.uuid")
"$job" "${run_args[@]}" --force-clean >"$work/clean.log" 2>&1 || fail "force clean"
grep -q "Failed to load existing encryption key, start over" "$work/clean.log" ||
  fail "force clean: the old key was used"
[ "$(cat "$work/main/public/$id.uuid")" != "$old_uuid" ] || fail "force clean: same UUID"
[ "$(public_sums main)" = "$reference" ] || fail "force clean: public differs"
echo "ok   force clean"

# ---- Download only ----
use_data dl
"$job" "${run_args[@]}" --download-only >"$work/dl.log" 2>&1 || fail "download only"
grep -q "Processing disabled. Download completed." "$work/dl.log" || fail "download only: no line"
[ "$(stat -c %s "$work/dl/prep/$id.uuid")" = 36 ] || fail "download only: UUID file"
[ -s "$work/dl/prep/$id.tdc" ] && [ -s "$work/dl/prep/$id.chk" ] || fail "download only: prep"
[ -z "$(ls "$work/dl/public")" ] || fail "download only: public is not empty"
echo "ok   download only"

# one_recording_job NAME RECORDING: a job of the one recording (of $www) as object NAME, its
# output in $work/NAME.log and .err; returns the job's exit status.
one_recording_job() {
  "$make_oda_list" -o "$work/$1.fb" --base-url "http://127.0.0.1:$port/$folder/" \
    --object "$2=$1" "$www/$2" >/dev/null || fail "make_oda_list $1"
  "$job" "$1" --list "$work/$1.fb" --bin-size 4000 --data-server-domain .0.0.1 \
    >"$work/$1.log" 2>"$work/$1.err"
}

# ---- A later block with one polarisation: FAILED, exit 3, the fixed text ----
use_data npol
cp "$www/$r1" "$www/blc00_guppi_57000_03600_SYNTH_0009.raw"
python3 - "$www/blc00_guppi_57000_03600_SYNTH_0009.raw" <<'PY'
import sys
p = sys.argv[1]
b = bytearray(open(p, "rb").read())
at = b.rfind(b"NPOL    =")
d = b.index(b"2", at + 9)
b[d:d + 1] = b"1"
open(p, "wb").write(b)
PY
one_recording_job npol blc00_guppi_57000_03600_SYNTH_0009.raw
status=$?
[ $status -eq 3 ] || fail "NPOL 1: exit $status"
[ "$(tail -1 "$work/npol.err" | tr -d '\n' | wc -c)" = 223 ] || fail "NPOL 1: $(cat "$work/npol.err")"
echo "ok   one polarisation"

# ---- A block that repeats the time of the one before it: stage 1 drops it, the job completes
# without its data: exit 9 (not 0), the job's note on standard error ----
use_data dropped
"$make_guppi" -o "$www/blc00_guppi_57000_03600_SYNTH_0010.raw" --nchan 4 --samples 8192 \
  --blocks 6 --noise 3 --gap-before 3 --gap-packets -16 >/dev/null || fail "make_guppi dropped"
one_recording_job dropped blc00_guppi_57000_03600_SYNTH_0010.raw
status=$?
[ $status -eq 9 ] || fail "dropped block: exit $status: $(tail -3 "$work/dropped.err")"
tail -1 "$work/dropped.log" | grep -qx "COMPLETED FINALIZE" || fail "dropped block: not completed"
grep -q "^The job completed, but stage 1 dropped 1 blocks" "$work/dropped.err" ||
  fail "dropped block: no note: $(tail -3 "$work/dropped.err")"
"$job" --help | grep -q "^  9  the job completed, but stage 1 dropped blocks" || fail "--help: no 9"
echo "ok   dropped block"
echo "all passed"
