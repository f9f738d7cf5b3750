#!/usr/bin/env bash
# Checks a collection's index files with tools of its own: every 88-byte record of INDEX
# ("<qqqqQQQ32s": four keys, startByte, sizeBytes, file, BLAKE3 digest, read with Python's struct)
# names a byte range of its data file "<id>-<file>.<ext>" beside the index; dd cuts the range out
# and b3sum of those bytes must equal the record's digest. Prints "N records" and fails on the
# first mismatch, an empty index, a trailing partial record or a missing data file. Debian's
# python3 is preferred to one found first on the PATH (a version manager's shim starts slowly).
# Usage: check_index_digests.sh INDEX EXT   (EXT: tds or iqs)
set -euo pipefail
index=$1
ext=$2
dir=$(dirname "$index")
id=$(basename "$index")
id=${id%.*}
python=/usr/bin/python3
[ -x "$python" ] || python=python3
records=$("$python" - "$index" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
if not data or len(data) % 88:
    sys.exit(f"{sys.argv[1]}: {len(data)} bytes is no positive whole number of 88-byte records")
for ti, fi, a, b, start, size, file, digest in struct.iter_unpack("<qqqqQQQ32s", data):
    print(file, start, size, digest.hex())
PY
)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
digests=()
count=0
while read -r file start size digest; do
  data="$dir/$id-$file.$ext"
  [ -f "$data" ] || { echo "missing data file $data" >&2; exit 1; }
  dd if="$data" of="$tmp/$(printf '%08d' "$count")" bs=65536 iflag=skip_bytes,count_bytes \
    skip="$start" count="$size" status=none
  digests+=("$digest $start+$size of $data")
  count=$((count + 1))
done <<<"$records"
# One b3sum for every cut-out range, in record order.
i=0
while read -r got; do
  read -r want what <<<"${digests[$i]}"
  if [ "$got" != "$want" ]; then
    echo "record $i: bytes $what hash to $got, the index says $want" >&2
    exit 1
  fi
  i=$((i + 1))
done < <(b3sum --no-names "$tmp"/*)
[ "$i" -eq "$count" ] || { echo "b3sum gave $i digests for $count records" >&2; exit 1; }
echo "$count records"
