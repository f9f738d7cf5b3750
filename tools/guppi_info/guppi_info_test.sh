#!/usr/bin/env bash
# guppi_info refuses an FFT length it cannot use (0, 1 or odd) with a usage error (status 2)
# instead of dividing by zero, and prints a recording with a valid one.
#
# Usage: guppi_info_test.sh <guppi_info> <make_guppi> <scratch directory>
set -uo pipefail
info=$1
make_guppi=$2
work=$3
rm -rf "$work" && mkdir -p "$work"
"$make_guppi" -o "$work" --nchan 4 --samples 1024 --blocks 2 >/dev/null || exit 1
file=$(ls "$work"/*.raw)

failed=0
for nfft in 0 1 3 -4; do
  "$info" --nfft "$nfft" "$file" >"$work/out" 2>"$work/err"
  status=$?
  if [ $status != 2 ] || ! grep -q -- "--nfft must be an even number" "$work/err"; then
    echo "FAIL --nfft $nfft: status $status, $(head -1 "$work/err")"
    failed=1
  fi
done
if ! "$info" --nfft 64 "$file" >"$work/out" 2>&1 || ! grep -q "2 blocks in 1 files" "$work/out"; then
  echo "FAIL --nfft 64: $(tail -1 "$work/out")"
  failed=1
fi
[ $failed = 0 ] && echo "ok" && rm -rf "$work"
exit $failed
