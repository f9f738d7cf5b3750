#!/usr/bin/env bash
# Hostile content never crashes or hangs the viewer: the staged collection's content is changed
# as a hostile server would serve it with its digests left unchecked (the local backend without
# digest checks), and so are the viewer's own settings files; then the viewer's code draws it
# (tolvane_portal_shot: the whole collection with time vertical, a region of level-0 tiles with time
# horizontal) and exports its IQ (tolvane_extract), each run under an address-space limit and a
# time-out that only guards against a hang. The changes (viewer_mutate.py does the binary ones):
#  - .tdc values: times, spans and ranges NaN, infinite or beyond any real value, the power
#    range at the largest double, zoom levels beyond 62;
#  - .tdm and .iqm records: tile indices at the ends of int64, zoom levels and sizes out of range;
#  - chunk images (power and IQ): PNGs declaring 32768 x 32768, one pixel too wide, of another
#    colour type or depth, truncated or with endless compressed data, a Radiance image declaring
#    30000 x 30000, a BMP, none, garbage; scale and offset 0, NaN, +-inf, huge, and numbers whose
#    magnitudes overflow (a scale of +-1e-30, an offset of -3.4e38 or -10000);
#  - a tag file cut and flipped;
#  - the viewer's YAML settings (tag box colours, candidate tag layer, manual tag tool, file sink):
#    wrong types, NaN, huge and negative widths, a folder, a FIFO, links to /dev/zero and to a
#    good file, a file too large to parse at once.
# A run passes when it got no signal, ended within the time-out, left no sanitizer report, and
#  - ended with 0 and wrote its result (the portal's PNG of the requested size and its "shown"
#    line; the extraction's files, every sample finite), or the extraction ended with 3 and wrote
#    its files with a warning of the part lost: "sane", or
#  - ended with 1 and a message of its own ("tolvane_portal_shot: ...", "extract: ...", not a bare
#    library exception): "clear".
# A case is the worst of its runs.
#
# Usage: viewer_mutation_test.sh <tolvane_portal_shot> <tolvane_extract> <tolvane_backend_probe>
#                                <staged collection dir> <scratch directory> [full]
# (the probe makes the sample tag the tag cases damage)
# Without "full" a reduced set of cases runs (for ctest). MUTATION_JOBS (default nproc),
# MUTATION_TIMEOUT (seconds per run, default 180: beyond the 120 s a portal waits for its plane) and MUTATION_MEMORY_KB (address space of one run,
# default 3 GiB; "unlimited" for a sanitizer build) tune it; MUTATION_ONLY=REGEX keeps the cases
# whose line matches (to run some again); MUTATION_VERBOSE=1 prints every case's verdict. Without a display it runs itself under tests/gui/run_in_xvfb.sh (one X server
# for all the runs).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${DISPLAY:-}" ]; then
  export TOLVANE_XVFB_SCREEN=1280x1024x24
  exec "$here/../../tests/gui/run_in_xvfb.sh" "$0" "$@"
fi
shot=$1
extract=$2
probe=$3
staged=$4
work=$5
mode=${6:-reduced}
jobs=${MUTATION_JOBS:-$(nproc)}
timeout_s=${MUTATION_TIMEOUT:-180}
memory_kb=${MUTATION_MEMORY_KB:-$((3 * 1024 * 1024))}
mutate="python3 $here/viewer_mutate.py"
export SDL_AUDIODRIVER=dummy
rm -rf "$work"
mkdir -p "$work/cases" "$work/results"

tdc=$(ls "$staged"/public/*.tdc 2>/dev/null | head -1)
[ -n "$tdc" ] || { echo "FAIL no staged collection in $staged/public"; exit 1; }
id=$(basename "$tdc" .tdc)

# --- The undamaged collection and the regions shown ---

base=$work/base
mkdir -p "$base/public" "$base/share"
cp -r "$staged"/public/"$id"* "$base/public/"
TOLVANE_SHARE=$base/share "$probe" local "$base" sample-tag "$id" >"$work/tag.out" 2>&1 || {
  echo "FAIL sample tag"; cat "$work/tag.out"; exit 1
}
views=$($mutate "$base" "$id" views) || { echo "FAIL reading the collection's regions"; exit 1; }
read -r whole_t whole_f < <(sed -n 's/^whole //p' <<<"$views")
read -r tile_t tile_f < <(sed -n 's/^tile //p' <<<"$views")
[ -n "$tile_t" ] || { echo "FAIL no level-0 tile in the collection"; exit 1; }
info=$("$extract" local "$base" "$id" --info 2>/dev/null)
# 50 ms in the middle of the first recording, 200 kHz around the centre of its first channel.
read -r iq_t0 iq_t1 < <(awk '$1 == "time" { print $3, $4; exit }' <<<"$info")
read -r iq_f0 iq_f1 < <(awk '$1 == "channel" { print $4, $5; exit }' <<<"$info")
[ -n "$iq_t0" ] && [ -n "$iq_f0" ] || { echo "FAIL no IQ extent in: $info"; exit 1; }
read -r iq_t iq_f < <(python3 -c "import sys
t = (float(sys.argv[1]) + float(sys.argv[2])) / 2; c = (float(sys.argv[3]) + float(sys.argv[4])) / 2
print(f'{t - 0.025!r}:{t + 0.025!r} {c - 1e5!r}:{c + 1e5!r}')" "$iq_t0" "$iq_t1" "$iq_f0" "$iq_f1")
overlay=share/plugins/explorer/overlay/config
sinks=share/plugins/explorer/iq_sinks/config

# run <kind> <case dir> <output stem>: one run of the viewer's code on the case, limited in time
# and address space; prints the run's verdict word and detail.
run() {
  local kind=$1 dir=$2 out=$3 rc args
  case $kind in
    whole) args=("$shot" "$dir" "$id" -o "$out.png" --size 600x400 --direction 0) ;;
    tile) args=("$shot" "$dir" "$id" -o "$out.png" --size 600x400 --direction 1 --time "$tile_t"
      --freq "$tile_f") ;;
    extract) args=("$extract" local "$dir" "$id" --time "$iq_t" --freq "$iq_f" --filetype cf32
      --output-dir "$out.iq") && mkdir -p "$out.iq" ;;
  esac
  {
    (
      [ "$memory_kb" = unlimited ] || ulimit -v "$memory_kb"
      export TOLVANE_SHARE=$dir/share
      exec timeout -s KILL "$timeout_s" "${args[@]}"
    ) >"$out.out" 2>"$out.err"
    rc=$?
  } 2>/dev/null
  local last tool
  tool=$([ "$kind" = extract ] && echo "extract" || echo "tolvane_portal_shot")
  last=$(grep -a "^$tool: " "$out.err" | tail -1)
  if grep -qE "^(==[0-9]+==ERROR|SUMMARY: (Address|Leak|UndefinedBehavior)Sanitizer)|runtime error: " "$out.err"; then
    echo "FAIL $kind: sanitizer report: $(grep -m1 -E "ERROR|runtime error" "$out.err" | cut -c1-200)"
  elif [ $rc = 124 ] || [ $rc = 137 ]; then
    echo "FAIL $kind: no end within ${timeout_s} s"
  elif [ $rc -ge 128 ]; then
    echo "FAIL $kind: signal $((rc - 128)) ($(tail -1 "$out.err" | cut -c1-200))"
  elif [ $rc = 0 ] || { [ $rc = 3 ] && [ "$kind" = extract ] && grep -aq "^extract: warning: " "$out.err"; }; then
    if [ "$kind" = extract ]; then
      if [ -z "$(ls -A "$out.iq" 2>/dev/null)" ]; then
        echo "FAIL $kind: ended with 0 and wrote nothing"
      elif ! /usr/bin/python3 -c 'import sys, numpy
sys.exit(0 if all(numpy.isfinite(numpy.fromfile(f, dtype="<f4")).all() for f in sys.argv[1:]) else 1)' "$out.iq"/*; then
        echo "FAIL $kind: wrote samples that are not finite"
      else
        echo "sane $kind"
      fi
    elif [ -s "$out.png" ] && grep -q "^shown " "$out.out"; then
      echo "sane $kind"
    else
      echo "FAIL $kind: ended with 0 without its picture"
    fi
  elif [ $rc = 1 ] && [ -n "$last" ] &&
    ! grep -aqE "^$tool: (std::|bad_alloc|basic_string|vector::|map::|stoi|stol|stod|stoull|filesystem error|unexpected|$)" <<<"$last"; then
    echo "clear $kind: $(cut -c1-150 <<<"$last")"
  else
    echo "FAIL $kind: status $rc, unclear error: $(tail -1 "$out.err" | cut -c1-200)"
  fi
  rm -rf "$out.png" "$out.iq"
}

for kind in whole tile extract; do run "$kind" "$base" "$work/ref-$kind" >"$work/ref-$kind.verdict" & done
wait
for kind in whole tile extract; do
  verdict=$(cat "$work/ref-$kind.verdict")
  [[ $verdict == sane* ]] || { echo "FAIL undamaged collection: $verdict"; tail -5 "$work/ref-$kind.err"; exit 1; }
done

# --- The cases ---
#
# Every case is a line: "<what> <argument>... | <runs>", <runs> a comma-separated list of run kinds.

# The cases of one kind; the reduced set takes the first of each group marked "r".
list_cases() {
  # The reduced set looks at the power tiles in the region view only (time horizontal), where the
  # changed level-0 tiles are drawn.
  local views=whole,tile both=whole,tile,extract tiles=tile
  [ "$mode" = full ] && tiles=$views
  # .tdc values (read by every run).
  for c in "r time_max 1e308" "time_span_max 1e308" "r power_min max:power_max max" \
    "time_min -1e308:time_max 1e308" "time_span_min -1e308" "time_min nan" "freq_span_max inf" \
    "freq_min -max:freq_max max" "power_min max:power_max -max" "time_max 1e12" \
    "max_time_zoom 63" "max_time_zoom -1" "time_span_min 0:time_span_max 0"; do
    want "$c" && echo "tdc ${c#r } | $both"
  done
  # Index records.
  for c in "r tdm k0 9223372036854775807 4" "tdm k0 -9223372036854775808 4" "tdm k1 1099511627777 4" \
    "tdm k2 62 4" "tdm k3 -1 4" "tdm size 1152921504606846976 2" "tdm start 1099511627776 2" \
    "tdm size 0 2" "r iqm k0 9223372036854775807 1" "iqm k0 -9223372036854775808 1" \
    "iqm k1 9223372036854775807 1" "iqm k2 1099511627776 1" "iqm k3 -1 1" \
    "iqm size 1152921504606846976 1"; do
    local what=${c#r }
    want "$c" && echo "$what | $([[ $what == tdm* ]] && echo "$tiles" || echo extract)"
  done
  # Chunk images and numbers, power (drawn) and IQ (exported).
  for k in "r png-huge" png-wide png-rgb png-16bit png-palette png-truncated png-endless \
    "r hdr-huge" bmp empty garbage "r scale-0" scale-nan scale-inf scale-ninf scale-huge \
    "r scale-tiny" scale-ntiny offset-nan offset-inf offset-huge offset-nhuge offset-n10000; do
    want "$k" && echo "tds ${k#r } 2 | $tiles"
    want "$k" && echo "iqs ${k#r } 1 | extract"
  done
  # The tag file.
  for c in "r tag cut" "tag flip"; do want "$c" && echo "${c#r } | $([ "$mode" = full ] && echo "$views" || echo whole)"; done
  # The viewer's settings files; the reduced set: the colours file as a FIFO and as a large file,
  # and the file sink's as a FIFO.
  local f
  for f in com.tolvane.tag_bbox.yaml com.tolvane.candidate_tags.yaml com.tolvane.manual_tag.yaml \
    sink:com.tolvane.iq_sink.file_sink.yaml; do
    for c in fifo big nan link-zero folder link-good types wide narrow; do
      if [ "$mode" != full ]; then
        case "$f:$c" in
          com.tolvane.tag_bbox.yaml:fifo | com.tolvane.tag_bbox.yaml:big | \
            sink:com.tolvane.iq_sink.file_sink.yaml:fifo) ;;
          *) continue ;;
        esac
      fi
      echo "yaml $f $c | whole"
    done
  done
}
want() { [ "$mode" = full ] || [[ $1 == "r "* ]]; }

# The settings text of one YAML case for `file`.
yaml_text() {
  local file=$1 how=$2
  case "$file:$how" in
    *:types) echo "linewidth: [1, 2]"; echo "colors: {id: x}"; echo "filetype: {a: b}" ;;
    *:nan) echo "linewidth: .nan"; echo "selected_linewidth: .nan"
      echo "colors: [{id: 0, red: .nan, green: 0, blue: 0}]"
      echo "highlight_color: {red: .nan, green: .nan, blue: .nan}"
      echo "color: {red: .nan, green: .inf, blue: -.inf}" ;;
    *:wide) echo "linewidth: 2147483647"; echo "selected_linewidth: 2147483647"
      echo "colors: [{id: 9223372036854775807, red: 1, green: 1, blue: 1}]"
      echo "highlight_color: {red: 1, green: 0, blue: 0}"; echo "color: {red: 1, green: 0, blue: 0}"
      echo "filetype: cf32"; echo "pattern: custom"; echo "sigmf_opts: {layout: interleaved}"
      echo "endian: big"; echo "output_dir: /$(head -c 3000 /dev/zero | tr '\0' x)" ;;
    *:narrow) echo "linewidth: -2147483648"; echo "selected_linewidth: -5"
      echo "colors: [{id: -9223372036854775808, red: 0, green: 0, blue: 0}]"
      echo "highlight_color: {red: 0, green: 0, blue: 0}"; echo "color: {red: 0, green: 0, blue: 0}" ;;
    *:big | *:link-good) echo "linewidth: 3"; echo "colors: []"
      echo "selected_linewidth: 3"; echo "highlight_color: {red: 0, green: 1, blue: 0}"
      echo "color: {red: 0, green: 1, blue: 0}" ;;
  esac
}

# run_case <number> <what>... "|" <runs>: prints one line per run, then the case's verdict.
run_case() {
  local n=$1 dir=$work/cases/$1 what=() runs kind
  shift
  while [ "$1" != "|" ]; do what+=("$1"); shift; done
  runs=$2
  cp -rl "$base" "$dir"
  local w=${what[0]}
  if ! (make_change "$dir" "${what[@]}") >"$dir.change" 2>&1; then
    echo "FAIL ${what[*]}: the change could not be made: $(tail -1 "$dir.change")"
    rm -rf "$dir" "$dir".*
    return
  fi
  local verdict worst=sane line
  IFS=, read -ra kinds <<<"$runs"
  for kind in "${kinds[@]}"; do
    local started=$SECONDS
    line=$(run "$kind" "$dir" "$dir.$kind")
    echo "  $line ($((SECONDS - started)) s)"
    case $line in
      FAIL*) worst=FAIL ;;
      clear*) [ "$worst" = sane ] && worst=clear ;;
    esac
  done
  echo "$worst ${what[*]}"
  rm -rf "$dir" "$dir".*
}

# make_change <case dir> <what>...: the case's change of the collection or the settings (the
# collection's files are hard links to the base until a changed one is copied first). Run in a
# subshell: it stops at the first step that fails.
make_change() {
  set -e
  local dir=$1 what=("${@:2}") w=$2
  case $w in
    tdc)
      cp --remove-destination "$base/public/$id.tdc" "$dir/public/$id.tdc"
      local change field value
      IFS=: read -ra changes <<<"${what[*]:1}"
      for change in "${changes[@]}"; do
        read -r field value <<<"$change"
        $mutate "$dir" "$id" tdc "$field" "$value"
      done
      ;;
    tdm | iqm)
      cp --remove-destination "$base/public/$id.$w" "$dir/public/$id.$w"
      $mutate "$dir" "$id" "$w" "${what[1]}" "${what[2]}" "${what[3]}"
      ;;
    tds | iqs)
      local index=$([ "$w" = tds ] && echo tdm || echo iqm) f
      cp --remove-destination "$base/public/$id.$index" "$dir/public/$id.$index"
      for f in "$base"/public/"$id"-*."$w"; do
        cp --remove-destination "$f" "$dir/public/$(basename "$f")"
      done
      $mutate "$dir" "$id" "$w" "${what[1]}" "${what[2]}"
      ;;
    tag)
      local tag_file
      tag_file=$(cd "$dir" && find public -name '*.tdt' | head -1)
      [ -n "$tag_file" ] || { echo "no tag file"; exit 1; }
      cp --remove-destination "$base/$tag_file" "$dir/$tag_file"
      local size
      size=$(stat -c %s "$dir/$tag_file")
      if [ "${what[1]}" = cut ]; then
        truncate -s $((size / 2)) "$dir/$tag_file"
      else
        printf '\377\377\377\377' | dd of="$dir/$tag_file" bs=1 seek=$((size / 3)) conv=notrunc status=none
      fi
      ;;
    yaml)
      local name=${what[1]} how=${what[2]} folder=$dir/$overlay
      [[ $name == sink:* ]] && folder=$dir/$sinks && name=${name#sink:}
      mkdir -p "$folder"
      local file=$folder/$name
      case $how in
        fifo) mkfifo "$file" ;;
        folder) mkdir "$file" ;;
        link-zero) ln -s /dev/zero "$file" ;;
        link-good) yaml_text "$name" "$how" >"$dir/good.yaml" && ln -s "$dir/good.yaml" "$file" ;;
        big) { yaml_text "$name" "$how"; head -c $((2 << 20)) /dev/zero | tr '\0' '#'; echo; } >"$file" ;;
        *) yaml_text "$name" "$how" >"$file" ;;
      esac
      ;;
  esac
}

list_cases | grep -E -- "${MUTATION_ONLY:-.}" >"$work/cases.txt"
total=$(wc -l <"$work/cases.txt")
n=0
while read -r line; do
  n=$((n + 1))
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  # shellcheck disable=SC2086
  run_case $n $line >"$work/results/$n" &
done <"$work/cases.txt"
wait
cat "$work"/results/* >"$work/results.txt"
count() { grep -c "^$1 " "$work/results.txt"; }
failed=$(count FAIL)
if [ -n "${MUTATION_VERBOSE:-}" ]; then cat "$work/results.txt"; else
  grep -B3 "^FAIL " "$work/results.txt" | grep -v "^  \(sane\|clear\)"; fi
echo "$total cases ($mode): $(count sane) sane results, $(count clear) clear errors, $failed failed"
if [ "$failed" != 0 ]; then
  echo "results in $work/results.txt"
  exit 1
fi
rm -rf "$work"
