#!/usr/bin/env bash
# The headless IQ export on the staged collection (the stage_collection fixture: channel 1 holds a
# tone in polarisation 0 at +22888.18 Hz from its centre):
#  - a 50 ms region of 200 kHz around channel 1's centre exported as SigMF: numpy reads the
#    .sigmf-data (cf32_le) and .sigmf-meta and finds the spectral peak of polarisation 0 within
#    one FFT bin of the tone's baseband frequency at the output rate, at least 20 dB above
#    polarisation 1 there; the metadata's rate, centre, type and channels are the region's;
#  - the same region through Natural Audio as big-endian cf32 with a custom stem: the printed path
#    is the sink's name and its samples equal the SigMF data's;
#  - the same region as SigMF over the HTTP backend (the http_server fixture's nginx, digests
#    checked against a local record of the collection, no cloud login): the same data bytes;
#  - a copy whose IQ tiles are damaged (viewer_mutate.py: their images cut): with the first two
#    tiles of every channel damaged the region is written, zeros in the time they held, a warning
#    names the loss and the status is 3 (a partial export); with every tile damaged nothing is
#    written (damaged_collection_test.sh has the table of losses);
#  - wrong command lines, an unknown collection, a region outside the IQ data or beyond the file
#    sink's limit, a collection whose every IQ tile is damaged and a folder that cannot be written
#    each end with 1, a message "extract: ..." and nothing on standard output.
# Usage: extract_tone_test.sh <tolvane_extract> <staged collection dir> <http_server state dir>
#                             <scratch directory>
set -uo pipefail
extract=$1
staged=$2
http_state=$3
work=$4
python=/usr/bin/python3
rm -rf "$work"
mkdir -p "$work/out" "$work/share"
# The settings (and the file sink's default folder) stay in the scratch directory.
export TOLVANE_SHARE=$work/share

fail() { echo "FAIL $*"; exit 1; }
"$python" -c 'import numpy' 2>/dev/null || fail "no numpy for $python (Debian: python3-numpy)"
tdc=$(ls "$staged"/public/*.tdc 2>/dev/null | head -1)
[ -n "$tdc" ] || fail "no staged collection in $staged/public"
id=$(basename "$tdc" .tdc)

"$extract" local "$staged" "$id" --info >"$work/info" 2>"$work/info.err" || {
  cat "$work/info.err"; fail "--info"
}
read -r t_min t_max < <(awk '$1 == "time" && $2 == 0 { print $3, $4 }' "$work/info")
read -r c_min c_max < <(awk '$1 == "channel" && $2 == 0 && $3 == 1 { print $4, $5 }' "$work/info")
[ -n "$t_min" ] && [ -n "$c_min" ] || { cat "$work/info"; fail "no recording 0 or channel 1"; }
# 50 ms in the middle of the recording, 200 kHz around channel 1's centre.
read -r t0 t1 f0 f1 centre < <("$python" -c "
t = ($t_min + $t_max) / 2; c = ($c_min + $c_max) / 2
print(repr(t - 0.025), repr(t + 0.025), repr(c - 100000.0), repr(c + 100000.0), repr(c))")
region=(--time "$t0:$t1" --freq "$f0:$f1")

# --- SigMF through Noop, automatic stem ---
"$extract" local "$staged" "$id" "${region[@]}" --filetype sigmf --endian little \
  --output-dir "$work/out" >"$work/sigmf.out" 2>"$work/sigmf.err" || {
  cat "$work/sigmf.err"; fail "SigMF export"
}
data=$(sed -n 1p "$work/sigmf.out")
meta=$(sed -n 2p "$work/sigmf.out")
[ "$(wc -l <"$work/sigmf.out")" -eq 2 ] && [[ $data == "$work/out/"*.sigmf-data ]] &&
  [ "$meta" = "${data%.sigmf-data}.sigmf-meta" ] && [ -f "$data" ] && [ -f "$meta" ] || {
  cat "$work/sigmf.out"; fail "the SigMF paths"
}
"$python" - "$data" "$meta" "$t0" "$t1" "$f0" "$f1" "$centre" <<'EOF' || fail "the SigMF tone"
import json, sys
import numpy as np

data, meta = sys.argv[1], sys.argv[2]
t0, t1, f0, f1, centre = map(float, sys.argv[3:])
tone = 22888.18359375  # channel 1, polarisation 0, from the channel's centre
rate = f1 - f0
m = json.load(open(meta))
g = m["global"]
assert g["core:datatype"] == "cf32_le", g["core:datatype"]
assert g["core:num_channels"] == 2, g["core:num_channels"]
assert g["core:sample_rate"] == rate, g["core:sample_rate"]
assert m["captures"][0]["core:frequency"] == centre, m["captures"][0]
x = np.fromfile(data, dtype="<c8")
n = int(rate * (t1 - t0))
assert x.size == 2 * n, (x.size, n)
pol0, pol1 = x[0::2], x[1::2]
spectrum0 = np.abs(np.fft.fft(pol0)) ** 2
spectrum1 = np.abs(np.fft.fft(pol1)) ** 2
freqs = np.fft.fftfreq(n, d=1.0 / rate)
bin_width = rate / n
peak = freqs[np.argmax(spectrum0)]
expected = centre + tone - (f0 + f1) / 2
print(f"peak {peak:.1f} Hz, expected {expected:.1f} Hz, bin {bin_width:.1f} Hz")
assert abs(peak - expected) <= bin_width, "the tone is not at its frequency"
k = np.argmax(spectrum0)
assert spectrum0[k] > 100 * spectrum1[k], "the tone is not in polarisation 0 alone"
EOF

# --- cf32 big-endian through Natural Audio, custom stem: the same samples ---
"$extract" local "$staged" "$id" "${region[@]}" --proc com.tolvane.iq_proc.natural_audio \
  --filetype cf32 --endian big --pattern custom --stem tone --output-dir "$work/out" \
  >"$work/cf32.out" 2>"$work/cf32.err" || { cat "$work/cf32.err"; fail "cf32 export"; }
[ "$(cat "$work/cf32.out")" = "$work/out/tone.2chan.cf32_be" ] || {
  cat "$work/cf32.out"; fail "the cf32 path"
}
"$python" -c "
import sys, numpy as np
a = np.fromfile('$work/out/tone.2chan.cf32_be', dtype='>c8')
b = np.fromfile('$data', dtype='<c8')
sys.exit(0 if a.size == b.size and np.array_equal(a, b) else 1)" || fail "cf32 differs from SigMF"

# --- The same over HTTP: the collection's public files served from a folder of the fixture's
# document root named after the scratch directory ---
port=$(sed -n 's/^PLAIN_PORT=//p' "$http_state/ports.env" 2>/dev/null)
[ -n "$port" ] || fail "no http_server fixture (no $http_state/ports.env)"
http_folder=extract_$(basename "$work")
rm -rf "${http_state:?}/public/$http_folder"
mkdir -p "$http_state/public/$http_folder"
trap 'rm -rf "${http_state:?}/public/$http_folder"' EXIT
cp -rl "$staged/public/." "$http_state/public/$http_folder/"
# The digests are checked against the Engine's record of the collection in the share directory
# (--local-records: no cloud login).
uuid=$(cat "$staged/public/$id.uuid")
mkdir -p "$work/share/collection_records"
printf '{"uuid":{"S":"%s"},"collection_id":{"S":"%s"},"metadata":{"M":{"basename":{"S":"%s"}}},"plain_tdc_hash":{"S":"%s"}}\n' \
  "$uuid" "$id" "$id" "$(b3sum --no-names "$tdc")" \
  >"$work/share/collection_records/${id}_$uuid.json"
# Port 80 after the folder: the base URL is the folder's ("http://127.0.0.1:<port>/<folder>/").
"$extract" http "127.0.0.1:$port/$http_folder/:80" "$id" --local-records "${region[@]}" \
  --filetype sigmf --endian little --stem http --output-dir "$work/out" \
  >"$work/http.out" 2>"$work/http.err" || { cat "$work/http.err"; fail "HTTP export"; }
[ "$(sed -n 1p "$work/http.out")" = "$work/out/http.sigmf-data" ] || {
  cat "$work/http.out"; fail "the HTTP paths"
}
cmp -s "$work/out/http.sigmf-data" "$data" || fail "HTTP data differs from the local backend's"

# --- Refusals: exit 1, a message, no paths ---
# --- Damaged copies: part of the region lost, and all of it ---
mutate="$python $(dirname "$0")/../tolvane_backend_probe/viewer_mutate.py"
for copy in part all; do
  mkdir -p "$work/$copy/public"
  cp "$staged"/public/"$id"* "$work/$copy/public/"
done
$mutate "$work/part" "$id" iqs png-truncated 2 && $mutate "$work/all" "$id" iqs png-truncated 1000000 ||
  fail "damaging the copies"
mkdir -p "$work/part_out"
"$extract" local "$work/part" "$id" "${region[@]}" --filetype cf32 --output-dir "$work/part_out" \
  >"$work/part.out" 2>"$work/part.err"
[ $? -eq 3 ] || { cat "$work/part.err"; fail "partly damaged export: not status 3"; }
grep -Eq '^extract: warning: [0-9]+ of [0-9]+ IQ tiles of the region could not be read: [0-9.]+ % of its time-frequency plane is missing, carried by the samples of [0-9.]+ % of its duration$' \
  "$work/part.err" || { cat "$work/part.err"; fail "no warning of the lost part"; }
"$python" -c "
import sys, numpy
d = numpy.fromfile(sys.argv[1], dtype='<c8')
zeros = numpy.count_nonzero(d == 0)
sys.exit(0 if numpy.isfinite(d.view('<f4')).all() and 0 < zeros < d.size else 1)" "$(sed -n 1p "$work/part.out")" ||
  fail "the partly damaged export is not zeros in part only"
echo "ok   part of the region lost: $(grep '^extract: warning' "$work/part.err")"

touch "$work/a_file"
far=$("$python" -c "print(repr($t0 - 3600.0) + ':' + repr($t1 - 3600.0))")
long=$("$python" -c "print(repr($t0) + ':' + repr($t0 + 100.0))")
# name | arguments after the backend
cases=(
  "no region|local $staged $id"
  "no collection id|local $staged"
  "unknown backend|ftp $staged $id ${region[*]}"
  "unknown option|local $staged $id ${region[*]} --colour red"
  "reversed time|local $staged $id --time $t1:$t0 --freq $f0:$f1"
  "time not a number|local $staged $id --time abc:$t1 --freq $f0:$f1"
  "unknown processor|local $staged $id ${region[*]} --proc loud"
  "unknown endian|local $staged $id ${region[*]} --endian middle"
  "invalid custom stem|local $staged $id ${region[*]} --pattern custom --stem a/b"
  "no port|http 127.0.0.1 $id ${region[*]}"
  "unknown collection|local $staged no_such_collection ${region[*]}"
  "region outside the data|local $staged $id --time $far --freq $f0:$f1 --output-dir $work/out"
  "region beyond the file limit|local $staged $id --time $long --freq $f0:$f1 --output-dir $work/out"
  "every IQ tile damaged|local $work/all $id ${region[*]} --output-dir $work/out"
  "folder is a file|local $staged $id ${region[*]} --output-dir $work/a_file"
)
failed=0
for entry in "${cases[@]}"; do
  name=${entry%%|*}
  read -r -a args <<<"${entry#*|}"
  "$extract" "${args[@]}" >"$work/case.out" 2>"$work/case.err"
  rc=$?
  if [ "$rc" -ne 1 ] || ! grep -q '^extract: ' "$work/case.err" || [ -s "$work/case.out" ]; then
    echo "FAIL $name: status $rc"
    cat "$work/case.out" "$work/case.err"
    failed=1
  else
    echo "ok   $name: $(grep '^extract: ' "$work/case.err" | tail -1)"
  fi
done
[ "$failed" -eq 0 ] || exit 1
# The refused region wrote nothing.
[ "$(ls "$work/out" | wc -l)" -eq 5 ] || { ls "$work/out"; fail "files from a refused export"; }
echo "PASS"
