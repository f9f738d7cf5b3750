#!/usr/bin/env bash
# The Explorer program end to end: the command line with an empty share directory, no display, and
# a real start over the staged collection that SIGTERM ends after "Initializing backends complete",
# and starts with overlay plug-ins in the share: a good one, then one that crashes while loading.
# Usage: explorer_end_to_end.sh EXPLORER STAGE_COLLECTION_DIR RUN_IN_XVFB GOOD_PLUGIN CRASH_PLUGIN
set -euo pipefail
explorer=$1
collection=$2
xvfb_run=$3
good_plugin=$4
crash_plugin=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# --- Command line: help leaves the share directory empty; an unknown option is an error. ---
share="$work/empty"
mkdir -p "$share"
for opt in --help -h; do
  out=$(TOLVANE_SHARE="$share" "$explorer" "$opt") || fail "$opt exited $?"
  grep -q "GUI client" <<<"$out" || fail "$opt: no description"
  grep -qF "tolvane_explorer [OPTION...]" <<<"$out" || fail "$opt: the usage does not name the program"
  grep -q "Print usage" <<<"$out" || fail "$opt: no option text"
done
[ -z "$(ls -A "$share")" ] || fail "help wrote into the share directory: $(ls -A "$share")"
rc=0
TOLVANE_SHARE="$share" "$explorer" --bogus >/dev/null 2>&1 || rc=$?
[ "$rc" = 2 ] || fail "unknown option exited $rc"

# --- No display: exit 1 with the reason on standard error, no crash. ---
rc=0
env -u DISPLAY -u WAYLAND_DISPLAY TOLVANE_SHARE="$work/nodisplay" "$explorer" \
  >"$work/nodisplay.out" 2>"$work/nodisplay.err" || rc=$?
[ "$rc" = 1 ] || { cat "$work/nodisplay.err"; fail "no display exited $rc"; }
grep -q "Unable to setup imgui" "$work/nodisplay.err" || fail "no display: no reason on stderr"

# --- A start over the staged collection, ended by SIGTERM. ---
share="$work/share"
mkdir -p "$share"
cat >"$share/tolvane_config.yml" <<YAML
language: 0
loglevel: 2
imgui:
  enable_viewports: false
  enable_dark_mode: true
  font: Cousine-Regular.ttf
  font_bold: Cousine-Bold.ttf
  font_size: 13
share_path: $share
client:
  imgui:
    display_size:
      width: 1000
      height: 700
  portal:
    colormap: 21
    default_size:
      width: 480
      height: 400
    time_direction: 0
    audible_range:
      min: 20
      max: 10000
server:
  imgui:
    display_size:
      width: 1200
      height: 800
  engine:
    memory_limit_method: 0
    memory_limit: 80
    iq_default: false
    min_disk_space_GB: 5
  tolvane_public:
    local: prevent
  current_local_backend: 0
  local_backends:
    - authentication:
        method: ""
      data_directory: $collection
      name: fx
      enable: true
      check_data_hash: false
  http_backends:
    []
YAML
echo "accepted: $(date +%s)" >"$share/explorer_eula.yml"

# Runs the Explorer in Xvfb with the audio driver $1, sends SIGTERM once the backends have
# started, and leaves its output in $work/run.log and its exit code in $work/run.rc.
run_and_terminate() {
  local driver=$1
  "$xvfb_run" bash -c '
    log=$1; shift
    ulimit -c 0
    "$@" >"$log" 2>&1 &
    pid=$!
    for _ in $(seq 1 1200); do
      grep -q "Initializing backends complete" "$log" && break
      kill -0 $pid 2>/dev/null || break
      sleep 0.1
    done
    kill -TERM $pid 2>/dev/null || true
    rc=0; wait $pid || rc=$?
    exit $rc' _ "$work/run.log" env SDL_AUDIODRIVER="$driver" TOLVANE_SHARE="$share" "$explorer" \
    && echo 0 >"$work/run.rc" || echo $? >"$work/run.rc"
}

run_and_terminate dummy
cat "$work/run.log"
[ "$(cat "$work/run.rc")" = 0 ] || fail "SIGTERM run exited $(cat "$work/run.rc")"
last=0
for line in "Initializing local backends" "Adding backend fx" "Initializing backends complete" \
            "Teardown complete"; do
  n=$(grep -n -F "$line" "$work/run.log" | head -1 | cut -d: -f1 || true)
  [ -n "$n" ] || fail "missing: $line"
  [ "$n" -gt "$last" ] || fail "out of order: $line"
  last=$n
done
grep -q "Failed to open audio playback device" "$work/run.log" && fail "dummy audio did not open"

# An audio driver that cannot open: the failure is logged and the run goes on.
run_and_terminate no-such-driver
cat "$work/run.log"
[ "$(cat "$work/run.rc")" = 0 ] || fail "run without audio exited $(cat "$work/run.rc")"
grep -q "Failed to open audio playback device" "$work/run.log" || fail "no audio failure logged"
grep -q "Teardown complete" "$work/run.log" || fail "no teardown without audio"

# --- Overlay plug-ins: a good library is loaded before the backends start. ---
plugins="$share/plugins/explorer/overlay"
mkdir -p "$plugins"
cp "$good_plugin" "$plugins/libtolvane_plugin_explorer_overlay_demo_rel.so"
run_and_terminate dummy
cat "$work/run.log"
[ "$(cat "$work/run.rc")" = 0 ] || fail "run with a plug-in exited $(cat "$work/run.rc")"
last=0
for line in "Attempting to load matching file: libtolvane_plugin_explorer_overlay_demo_rel" \
            "Loaded 1 overlay plugins" "Initializing backends complete"; do
  n=$(grep -n -F "$line" "$work/run.log" | head -1 | cut -d: -f1 || true)
  [ -n "$n" ] || fail "plug-in run: missing: $line"
  [ "$n" -gt "$last" ] || fail "plug-in run: out of order: $line"
  last=$n
done
rm "$plugins/libtolvane_plugin_explorer_overlay_demo_rel.so"

# A library whose factory crashes takes the process down before any backend starts; the last
# console line names it, and the settings are as they were.
cp "$crash_plugin" "$plugins/libtolvane_plugin_explorer_overlay_crash_rel.so"
settings=$(cat "$share/tolvane_config.yml")
run_and_terminate dummy
cat "$work/run.log"
[ "$(cat "$work/run.rc")" = 139 ] || fail "crashing plug-in: exit $(cat "$work/run.rc"), not SIGSEGV"
tail -n 1 "$work/run.log" |
  grep -q -F "Attempting to load matching file: libtolvane_plugin_explorer_overlay_crash_rel" ||
  fail "crashing plug-in: the last line does not name the library"
grep -q "Initializing local backends" "$work/run.log" && fail "backends started before the crash"
[ "$(cat "$share/tolvane_config.yml")" = "$settings" ] || fail "the crash changed the settings"

# Without it, the next start is an ordinary one with the same settings.
rm "$plugins/libtolvane_plugin_explorer_overlay_crash_rel.so"
run_and_terminate dummy
cat "$work/run.log"
[ "$(cat "$work/run.rc")" = 0 ] || fail "start after the crash exited $(cat "$work/run.rc")"
grep -q "Loaded 0 overlay plugins" "$work/run.log" || fail "after the crash: no plug-in count"
grep -q "Initializing backends complete" "$work/run.log" || fail "after the crash: no backends"
if grep -E "\[(error|critical)\]|problem" "$work/run.log"; then fail "after the crash: problem line"; fi
echo "PASS"
