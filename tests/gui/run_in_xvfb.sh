#!/usr/bin/env bash
# Runs a command inside an X server of its own and returns its exit code.
#
# Xvfb chooses a free display number itself and reports it once it accepts clients (-displayfd),
# so GUI tests started at the same moment by `ctest -j` never pick the same display, which
# `xvfb-run -a` can do (it probes for a free number and starts the server later).
set -uo pipefail
if [ $# -eq 0 ]; then
  echo "usage: run_in_xvfb.sh COMMAND [ARG...]" >&2
  exit 2
fi
screen=${TOLVANE_XVFB_SCREEN:-1280x800x24}
work=$(mktemp -d)
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset 3>"$work/display" \
  >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 300); do
  [ -s "$work/display" ] && break
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "run_in_xvfb.sh: Xvfb did not start:" >&2
    cat "$work/xvfb.log" >&2
    exit 1
  fi
  sleep 0.1
done
display=$(tr -dc '0-9' <"$work/display")
if [ -z "$display" ]; then
  echo "run_in_xvfb.sh: Xvfb reported no display within 30 s" >&2
  exit 1
fi
DISPLAY=":$display" "$@"
