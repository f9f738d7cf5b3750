#!/usr/bin/env bash
# Damaged collections and what each tool says of them: a copy of the staged collection damaged one
# way per case (viewer_mutate.py), drawn by tolvane_portal_shot or exported by tolvane_extract,
# with the exit status and the text each case must give. No success without the result:
#  - power chunks swapped (each tile's record points at the other's chunk), index records gone
#    (the index cut at a record boundary), and chunks of a finite scale or offset no writer
#    stores: the view is drawn without those tiles, exit 0, and a warning counts the tiles in
#    sight that could not be read;
#  - the power data file cut, every power tile's image cut, and a view whose tiles in sight were
#    all lost (two swapped chunks; a zoom level's records gone): no tile of the view can be read,
#    exit 1 with the reason (the PNG, showing the portal's notice, is still written);
#  - IQ tiles lost in frequency (a region over two channels, one lost whole) and in time (one
#    tile of a channel), and tiles of an absurd finite scale or offset: the files are written,
#    the warning names the share of the time-frequency plane lost and of the duration carrying it,
#    exit 3 (0 with --allow-partial);
#  - every IQ tile unreadable: exit 1, nothing written;
#  - the first IQ chunk of a channel unreadable (one byte changed, refused by its digest over the
#    HTTP backend; its record pointing past its data file), and the IQ data file cut to a tenth:
#    the channel gives no slice and is lost whole, named and counted (exit 3 beside a readable
#    channel, 1 alone);
#  - IQ index records gone (one moved away, the last ones cut): the tiles they listed are lost
#    and counted, exit 3.
# Usage: damaged_collection_test.sh <tolvane_portal_shot> <tolvane_extract> <staged collection dir>
#                                   <scratch directory> <http_server state dir>
# Without a display it runs itself under tests/gui/run_in_xvfb.sh (one X server for all cases).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${DISPLAY:-}" ]; then
  export TOLVANE_XVFB_SCREEN=1280x1024x24
  exec "$here/../../tests/gui/run_in_xvfb.sh" "$0" "$@"
fi
shot=$1
extract=$2
staged=$3
work=$4
http_state=${5:-}
mutate="/usr/bin/python3 $here/viewer_mutate.py"
export SDL_AUDIODRIVER=dummy
rm -rf "$work"
mkdir -p "$work"
export TOLVANE_SHARE=$work/share

fail() { echo "FAIL $*"; exit 1; }
tdc=$(ls "$staged"/public/*.tdc 2>/dev/null | head -1)
[ -n "$tdc" ] || fail "no staged collection in $staged/public"
id=$(basename "$tdc" .tdc)

# The regions: the first level-0 power tiles' view (drawn at 600 x 400 from the four tiles of
# time zoom 1 and frequency zoom 0 over it); 50 ms in the middle of the recording over
# channel 1's centre (200 kHz), and over the upper half of channel 1 and the lower of channel 2.
read -r tile_t tile_f < <($mutate "$staged" "$id" views | sed -n 's/^tile //p')
info=$("$extract" local "$staged" "$id" --info 2>/dev/null)
# And from 30 ms to 1 ms before the end over channel 2's centre (the last 8 IQ records are its
# last two tiles and the last channel's six); and channel 1's whole band (touching 0 and 2).
read -r iq_t one two last_t last band < <(/usr/bin/python3 -c "
import sys
rows = [l.split() for l in sys.argv[1].splitlines()]
t0, t1 = next(map(float, r[2:4]) for r in rows if r[0] == 'time')
ch = {int(r[2]): (float(r[3]), float(r[4])) for r in rows if r[0] == 'channel' and r[1] == '0'}
t = (t0 + t1) / 2
c1, c2 = sum(ch[1]) / 2, sum(ch[2]) / 2
print(f'{t - 0.025!r}:{t + 0.025!r} {c1 - 1e5!r}:{c1 + 1e5!r} {c1!r}:{c2!r}',
      f'{t1 - 0.03!r}:{t1 - 0.001!r} {c2 - 1e5!r}:{c2 + 1e5!r} {ch[1][0]!r}:{ch[1][1]!r}')" "$info")
[ -n "$tile_t" ] && [ -n "$last" ] || fail "no regions in: $info"
# The time index of channel 1's tile in the middle of the recording (under the region iq-one).
middle=$(/usr/bin/python3 -c "
import struct, sys
data = open(sys.argv[1], 'rb').read()
ti = sorted({struct.unpack_from('<qqqq', data, at)[0] for at in range(0, len(data) - 87, 88)
             if struct.unpack_from('<qqqq', data, at)[2:] == (0, 1)})
print(ti[len(ti) // 2])" "$staged/public/$id.iqm")
# Over HTTP, the case's copy is served from a folder of the http_server fixture's document root;
# the digests are checked against the Engine's record of the collection in the share directory.
if [ -n "$http_state" ]; then
  http_port=$(sed -n 's/^PLAIN_PORT=//p' "$http_state/ports.env" 2>/dev/null)
  [ -n "$http_port" ] || fail "no http_server fixture (no $http_state/ports.env)"
  http_folder=damaged_$(basename "$work")
  trap 'rm -rf "${http_state:?}/public/$http_folder"' EXIT
  uuid=$(cat "$staged/public/$id.uuid")
  mkdir -p "$TOLVANE_SHARE/collection_records"
  printf '{"uuid":{"S":"%s"},"collection_id":{"S":"%s"},"metadata":{"M":{"basename":{"S":"%s"}}},"plain_tdc_hash":{"S":"%s"}}\n' \
    "$uuid" "$id" "$id" "$(b3sum --no-names "$tdc")" \
    >"$TOLVANE_SHARE/collection_records/${id}_$uuid.json"
fi

# name | change (viewer_mutate arguments, "cut EXT", or "records N": the power index cut after its
# first N records, which are the level-0 tiles' and then the coarser levels' in order) | run |
# status | standard error (ERE) |
# standard output: shown (PNG path and "shown"), png (the PNG's path alone), paths (the written
# files), nothing
plane='[0-9.]+ % of its time-frequency plane is missing'
cases=(
  "undamaged view|-|tile|0|^$|shown"
  "power chunks swapped|swap-tds 1|tile|1|^tolvane_portal_shot: None of the 2 tiles of this view could be read \(the window says so\)$|png"
  "power chunks swapped, whole view|swap-tds 2|whole|0|^tolvane_portal_shot: warning: 2 of 4 tiles of the view could not be read|shown"
  "index records gone|records 24|whole|0|^tolvane_portal_shot: warning: 2 of 4 tiles of the view could not be read|shown"
  "index records gone, a zoom level|records 14|tile|1|^tolvane_portal_shot: None of the 2 tiles of this view could be read|png"
  "power scale of 3.4e38|tds scale-huge 1|tile|0|^tolvane_portal_shot: warning: 1 of 2 tiles of the view could not be read|shown"
  "power scale of 1e-30|tds scale-tiny 1|tile|0|^tolvane_portal_shot: warning: 1 of 2 tiles of the view could not be read|shown"
  "power offset of 3.4e38|tds offset-huge 1|tile|0|^tolvane_portal_shot: warning: 1 of 2 tiles of the view could not be read|shown"
  "power offset of -1e4|tds offset-n10000 1|tile|0|^tolvane_portal_shot: warning: 1 of 2 tiles of the view could not be read|shown"
  "power data file cut|cut tds|whole|1|^tolvane_portal_shot: None of the [0-9]+ tiles of this view could be read \(the window says so\)$|png"
  "every power tile's image cut|tds png-truncated 1000000|tile|1|^tolvane_portal_shot: None of the 2 tiles of this view could be read|png"
  "undamaged export|-|iq-one|0|^$|paths"
  "IQ tiles lost in frequency|iqs-tiles png-truncated 2 0 99|iq-two|3|^extract: warning: [0-9]+ of [0-9]+ IQ tiles of the region could not be read: 50 % of its time-frequency plane is missing, and every sample carries the loss$|paths"
  "IQ tiles lost in frequency, allowed|iqs-tiles png-truncated 2 0 99|iq-two --allow-partial|0|^extract: warning: .* every sample carries the loss$|paths"
  "an IQ tile lost in time|iqs-tiles png-truncated 1 2 2|iq-one|3|^extract: warning: 1 of [0-9]+ IQ tiles of the region could not be read: $plane, carried by the samples of [0-9.]+ % of its duration$|paths"
  "IQ scale of 3.4e38|iqs-tiles scale-huge 1 2 2|iq-one|3|^extract: warning: 1 of [0-9]+ IQ tiles .* carried by the samples of|paths"
  "IQ offset of 3.4e38|iqs-tiles offset-huge 1 2 2|iq-one|3|^extract: warning: 1 of [0-9]+ IQ tiles .* carried by the samples of|paths"
  "every IQ tile unreadable|iqs png-truncated 1000000|iq-one|1|^extract: the assembly of the region failed: none of the [0-9]+ IQ tiles of the region could be read$|nothing"
  "first IQ chunk changed, over HTTP|iq-first 1 flip|http iq-two|3|^extract: warning: 1 of 2 channels of the region could not be read: 50 % of its time-frequency plane is missing, and every sample carries the loss$|paths"
  "first IQ chunk past its data file|iq-first 1 past|iq-two|3|^extract: warning: 1 of 2 channels of the region could not be read: 50 % of its time-frequency plane is missing, and every sample carries the loss$|paths"
  "first IQ chunk past, channel's band|iq-first 1 past|iq-band|1|^extract: the assembly of the region failed: none of the region's IQ could be read \\(1 of 3 channels could not be read\\)$|nothing"
  "first IQ chunk past, channel alone|iq-first 1 past|iq-one|1|^extract: the assembly of the region failed: none of the region's IQ could be read \\(1 of 1 channels could not be read\\)$|nothing"
  "IQ data file cut to a tenth|tenth iqs|iq-one|1|^extract: the assembly of the region failed: none of the region's IQ could be read|nothing"
  "an IQ record moved away|iqm-move 1 MIDDLE|iq-one|3|^extract: warning: 1 of [0-9]+ IQ tiles of the region could not be read: $plane, carried by the samples of [0-9.]+ % of its duration$|paths"
  "the last 8 IQ records cut|iqm-cut 8|iq-last|3|^extract: warning: [0-9]+ of [0-9]+ IQ tiles of the region could not be read: $plane|paths"
)

# output_as <want> <case dir>: the run's standard output and files are as `want` says.
output_as() {
  local dir=$2 p
  case $1 in
    shown) grep -q '^shown ' "$dir/out" && [ -s "$dir/out.png" ] ;;
    png) grep -qxF "$dir/out.png" "$dir/out" && ! grep -q '^shown ' "$dir/out" && [ -s "$dir/out.png" ] ;;
    paths)
      [ -s "$dir/out" ] || return 1
      while read -r p; do [ -s "$p" ] || return 1; done <"$dir/out"
      ;;
    nothing) [ ! -s "$dir/out" ] && [ -z "$(ls "$dir"/*.cf32_le 2>/dev/null)" ] ;;
  esac
}

failed=0
n=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name change run want_rc want_err want_out <<<"$entry"
  n=$((n + 1))
  dir=$work/case$n
  mkdir -p "$dir/public"
  cp "$staged"/public/"$id"* "$dir/public/"
  case $change in
    -) ;;
    cut\ *) for f in "$dir"/public/"$id"-*."${change#cut }"; do truncate -s 16 "$f"; done ;;
    records\ *) truncate -s $((${change#records } * 88)) "$dir/public/$id.tdm" ;;
    tenth\ *)
      for f in "$dir"/public/"$id"-*."${change#tenth }"; do
        truncate -s $(($(stat -c %s "$f") / 10)) "$f"
      done
      ;;
    *) $mutate "$dir" "$id" ${change/MIDDLE/$middle} || fail "$name: the change could not be made" ;;
  esac
  read -r kind extra <<<"$run"
  backend=(local "$dir")
  if [ "$kind" = http ]; then
    [ -n "$http_state" ] || fail "$name: no http_server state directory (fifth argument)"
    rm -rf "${http_state:?}/public/$http_folder"
    mkdir -p "$http_state/public/$http_folder"
    cp "$dir"/public/* "$http_state/public/$http_folder/"
    # Port 80 after the folder: the base URL is the folder's.
    backend=(http "127.0.0.1:$http_port/$http_folder/:80" --local-records)
    read -r kind extra <<<"$extra"
  fi
  case $kind in
    whole) args=("$shot" "$dir" "$id" -o "$dir/out.png" --size 600x400) ;;
    tile) args=("$shot" "$dir" "$id" -o "$dir/out.png" --size 600x400 --time "$tile_t" --freq "$tile_f") ;;
    iq-one) args=("$extract" "${backend[@]}" "$id" --time "$iq_t" --freq "$one" --filetype cf32 --output-dir "$dir") ;;
    iq-two) args=("$extract" "${backend[@]}" "$id" --time "$iq_t" --freq "$two" --filetype cf32 --output-dir "$dir") ;;
    iq-band) args=("$extract" "${backend[@]}" "$id" --time "$iq_t" --freq "$band" --filetype cf32 --output-dir "$dir") ;;
    iq-last) args=("$extract" "${backend[@]}" "$id" --time "$last_t" --freq "$last" --filetype cf32 --output-dir "$dir") ;;
  esac
  # shellcheck disable=SC2206
  [ -n "$extra" ] && args+=($extra)
  timeout -s KILL 300 "${args[@]}" >"$dir/out" 2>"$dir/err"
  rc=$?
  # The tools' own lines (log lines go to standard error too).
  said=$(grep -aE '^(tolvane_portal_shot|extract): ' "$dir/err")
  output_as "$want_out" "$dir"
  out_ok=$?
  if [ "$rc" != "$want_rc" ] || [ "$out_ok" != 0 ] ||
    { [ "$want_err" = '^$' ] && [ -n "$said" ]; } ||
    { [ "$want_err" != '^$' ] && ! grep -qE -- "$want_err" <<<"$said"; }; then
    echo "FAIL $name: status $rc (want $want_rc), output ${want_out} $([ $out_ok = 0 ] && echo ok || echo wrong)"
    echo "  said: ${said:-(nothing)}"
    echo "  want: $want_err"
    failed=1
  else
    printf 'ok   %-36s %s  %s\n' "$name" "$rc" "${said:-(no message)}"
  fi
done
[ "$failed" = 0 ] || exit 1
rm -rf "$work"
echo "PASS"
