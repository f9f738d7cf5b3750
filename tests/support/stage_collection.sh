#!/usr/bin/env bash
# The ctest fixture stage_collection: one real collection per test run, made from a synthetic
# recording by the stage runner as scripts/demo does. DIR/public ends up complete: the clear
# collection file with its uuid, the UUID file, the power and IQ indexes and their data files.
# Usage: stage_collection.sh MAKE_GUPPI TOLVANE_STAGES DIR
set -euo pipefail
make_guppi=$1
stages=$2
dir=$3
rm -rf "$dir"
mkdir -p "$dir/downloads"
"$make_guppi" -o "$dir/downloads" --index 0 --nchan 4 --samples 8192 --blocks 24 --noise 3 \
  --tone 1:0:22888.18359375:40 --tone 2:1:-45776.3671875:30 >/dev/null
"$stages" -d "$dir" --iq --bin-size 60000 --memory-gb 0.03 >"$dir/stages.log" 2>&1 || {
  tail -n 40 "$dir/stages.log" >&2
  exit 1
}
ls "$dir"/public/*.tdc "$dir"/public/*.uuid "$dir"/public/*.tdm "$dir"/public/*.iqm
