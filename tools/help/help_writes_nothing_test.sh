#!/usr/bin/env bash
# Every tool and both programs answer --help with their usage on standard output and status 0,
# and write nothing: no settings file, no fonts, no layout file in the share directory (nor in
# the user's default one), whatever the tool does once it runs.
# Usage: help_writes_nothing_test.sh SCRATCH TOOL...
set -uo pipefail
scratch=$1
shift
fail=0
for tool in "$@"; do
  rm -rf "$scratch"
  mkdir -p "$scratch/home" "$scratch/run"
  name=$(basename "$tool")
  (cd "$scratch/run" && HOME="$scratch/home" XDG_DATA_HOME="$scratch/home/data" APPDATA= \
    TOLVANE_SHARE="$scratch/share" DISPLAY= "$tool" --help >"$scratch/out" 2>"$scratch/err")
  status=$?
  written=$(cd "$scratch" && find share home run -mindepth 1 2>/dev/null | head -n 5)
  if [ $status -ne 0 ]; then
    echo "FAIL $name --help: status $status: $(head -n 3 "$scratch/err")" >&2
    fail=1
  elif [ ! -s "$scratch/out" ]; then
    echo "FAIL $name --help: no usage on standard output" >&2
    fail=1
  elif [ -n "$written" ]; then
    echo "FAIL $name --help wrote: $written" >&2
    fail=1
  else
    echo "ok $name"
  fi
done
rm -rf "$scratch"
exit $fail
