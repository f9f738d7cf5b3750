#!/usr/bin/env bash
# A whole Engine job (tools/tolvane_job, local-only, recordings fetched from a loopback nginx)
# beside the sum of what it is made of when each part runs alone: the transfers (one plain HTTP
# client), the MD5s (md5sum) and the stage runner's stages 1-3 and finalize on the same list
# entries. The difference is the job's own overhead, its three one-second pauses included.
#
# Usage: job_bench.sh <tolvane_job> <tolvane_settings> <tolvane_stages> <make_guppi>
#        <make_oda_list> <nginx state dir> <scratch dir> [--smoke]
set -euo pipefail
job=$1 settings=$2 stages=$3 make_guppi=$4 make_oda_list=$5 nginx=$6 work=$7
blocks=64
[ "${8:-}" = "--smoke" ] && blocks=6

port=$(cat "$nginx/port")
folder=job_bench_$$
www=$nginx/www/$folder
rm -rf "$work" "$www"
mkdir -p "$work/share" "$work/data" "$www"
trap 'rm -rf "$www"' EXIT
export AWS_ENDPOINT_URL=http://127.0.0.1:9 TOLVANE_SHARE=$work/share

gen() { "$make_guppi" -o "$www" --nchan 4 --samples 8192 --blocks $blocks --noise 3 "$@" >/dev/null; }
gen --index 1 --tone 1:0:22888.18359375:40
gen --index 2 --pktidx $((blocks * 16)) --tone 2:1:-45776.3671875:30
gen --index 3 --obsfreq 1511.71875 --tone 0:0:4577.63671875:30
"$make_oda_list" -o "$TOLVANE_SHARE/oda_files_valid.fb" \
  --base-url "http://127.0.0.1:$port/$folder/" "$www"/*.raw >/dev/null
"$settings" server.tolvane_public.local=require server.engine.iq_default=true \
  server.engine.memory_limit_method=2 server.engine.memory_limit=1 \
  server.engine.min_disk_space_GB=1 "server.local_backends.0.data_directory=$work/data" \
  server.local_backends.0.enable=true >/dev/null 2>&1

now() { date +%s.%N; }
t0=$(now)
"$job" SYNTH --iq --bin-size 4000 >"$work/job.log" 2>&1
t1=$(now)

mkdir -p "$work/curl"
python3 - "http://127.0.0.1:$port/$folder/" "$work/curl" "$www"/*.raw <<'PY'
import os, shutil, sys, urllib.request
base, out = sys.argv[1], sys.argv[2]
for f in sys.argv[3:]:
    name = os.path.basename(f)
    with urllib.request.urlopen(base + name) as r, open(os.path.join(out, name), "wb") as w:
        shutil.copyfileobj(r, w, 1 << 20)
PY
t2=$(now)
md5sum "$work"/curl/*.raw >/dev/null
t3=$(now)
"$stages" -d "$work/stages" --raw-dir "$work/curl" --oda-list "$TOLVANE_SHARE/oda_files_valid.fb" \
  --object SYNTH --iq --bin-size 4000 --memory-gb 1 >"$work/stages.log" 2>&1
t4=$(now)

bytes=$(cat "$www"/*.raw | wc -c)
awk -v t0="$t0" -v t1="$t1" -v t2="$t2" -v t3="$t3" -v t4="$t4" -v mb="$bytes" 'BEGIN {
  job = t1 - t0; curl = t2 - t1; md5 = t3 - t2; st = t4 - t3
  printf "3 recordings, %.1f MB\n", mb / 1e6
  printf "transfers (urllib)        %7.3f s\n", curl
  printf "MD5 (md5sum)              %7.3f s\n", md5
  printf "stages 1-3 and finalize   %7.3f s\n", st
  printf "sum of the parts          %7.3f s\n", curl + md5 + st
  printf "whole job (tolvane_job)   %7.3f s\n", job
  printf "job overhead              %7.3f s (three 1 s pauses included)\n", job - (curl + md5 + st)
}'
