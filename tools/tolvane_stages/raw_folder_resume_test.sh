#!/usr/bin/env bash
# Stage 1 resumes from its checkpoint whenever the raw files hold the bytes it was made from,
# wherever they lie now: each case stops a run inside a pass, moves or copies the raw folder (or
# touches its files), and resumes; the level-0 output must equal an uninterrupted run's byte for
# byte, and the resumed run must have continued from the checkpoint (its checkpoints and the stopped
# run's add up to the uninterrupted run's). A file whose bytes changed between the stop and the
# resume names another collection, which is made afresh and equals an uninterrupted run over the
# changed file; the stopped collection is left as it was. A file changed after the runner took its
# MD5 and before stage 1 takes it stops stage 1, naming the file (with the shim only).
#
# Prints a table: each case, its result, and whether stage 1 resumed from its checkpoint.
#
# Usage: raw_folder_resume_test.sh <tolvane_stages> <make_guppi> <scratch directory> [change shim]
set -uo pipefail
stages=$1
make_guppi=$2
work=$3
shim=${4:-}
rm -rf "$work"
mkdir -p "$work/raw"

# Two files at one centre frequency and a third at another (two groups), IQ tiles, two passes.
gen() { "$make_guppi" -o "$work/raw" --nchan 4 --samples 8192 --blocks 4 --noise 3 "$@" >/dev/null; }
gen --index 0 --tone 1:0:22888.18359375:40 || exit 1
gen --index 1 --pktidx 4096 --tone 2:0:91552.734375:25 || exit 1
gen --index 2 --obsfreq 1511.71875 --stt-smjd 3610 --tone 0:1:4577.63671875:30 || exit 1

opts=(--iq --bin-size 60000 --memory-gb 0.03 --until-stage 1)

# run <case folder> <raw folder, as given to the runner from the case folder> [options...]: runs
# the tool from inside the case folder on its data directory; the status is not checked.
run() {
  local dir=$1 raw=$2; shift 2
  (cd "$dir" && "$stages" -d "$dir/data" --key-file "$dir/data.key" --raw-dir "$raw" "${opts[@]}" \
    --log-level info "$@" >>"$dir/run.log" 2>&1)
}
checkpoints_of() { sed -n 's/^Stage 1 [a-z]* in .* \([0-9]*\) checkpoints$/\1/p' "$1" | tail -1; }
collection_of() { sed -n 's/^Collection \([0-9a-f]*\) .*/\1/p' "$1" | tail -1; }

# The uninterrupted run, and one over the raw files with a byte changed (see changed_file).
reference() {
  local dir=$work/$1 raw=$2
  mkdir -p "$dir"
  run "$dir" "$raw"
  grep -q "Stage 1 done" "$dir/run.log" || { echo "FAIL: the uninterrupted run in $1 failed"; cat "$dir/run.log"; exit 1; }
}
flip_byte() {
  # A byte of a block's data, with the size and modification time kept.
  local f=$1
  cp -a "$f" "$f.time"
  printf '\x55' | dd of="$f" bs=1 seek=20000 conv=notrunc status=none
  touch -r "$f.time" "$f" && rm "$f.time"
}
reference ref "$work/raw"
total=$(checkpoints_of "$work/ref/run.log")
[ "${total:-0}" -ge 6 ] || { echo "FAIL: the fixture makes too few checkpoints ($total)"; exit 1; }
cp -a "$work/raw" "$work/changed_raw"
flip_byte "$work/changed_raw/$(ls "$work/raw" | head -1)"
reference ref_changed "$work/changed_raw"

# The level-0 output of a case's data directory equals the reference's: the fragments of the
# reference's collection (other collections beside it are not looked at) and the collection file's
# bounds and digests.
same_output() {
  local dir=$1 ref=$2 raw=$3 id f
  id=$(collection_of "$ref/run.log")
  for f in "$ref/data/prep/fragmented"/* "$dir/data/prep/fragmented/$id"*; do
    cmp -s "$ref/data/prep/fragmented/${f##*/}" "$dir/data/prep/fragmented/${f##*/}" || return 1
  done
  local a b
  a=$("$stages" -d "$ref/data" --key-file "$ref/data.key" "${opts[@]}" --raw-dir "$ref/raw_used" \
      --show-collection 2>/dev/null)
  b=$(cd "$dir" && "$stages" -d "$dir/data" --key-file "$dir/data.key" "${opts[@]}" --raw-dir "$raw" \
      --show-collection 2>/dev/null)
  [ -n "$a" ] && [ "$a" = "$b" ]
}
ln -s "$work/raw" "$work/ref/raw_used"
ln -s "$work/changed_raw" "$work/ref_changed/raw_used"

# Each case writes "name|result|resumed" to its own file; the cases run at once.
result() { echo "$1|$2|$3" >"$work/$1.result"; }
# case <name> <stop after N checkpoints> <change> <raw folder for the resume> [skip reason]
# The stopped run reads "raw" in the case folder; <change> runs there between the stop and the
# resume.
case_() {
  local name=$1 n=$2 change=$3 raw=$4
  local dir=$work/$name result resumed="no"
  mkdir -p "$dir"
  cp -a "$work/raw" "$dir/raw"
  run "$dir" raw --stop-after-checkpoints "$n"
  local stopped
  stopped=$(checkpoints_of "$dir/run.log")
  if ! grep -q "Stage 1 stopped" "$dir/run.log" || [ "$stopped" != "$n" ]; then
    result "$name" "FAIL: the first run did not stop after $n checkpoints" -
    return
  fi
  : >"$dir/resume.log"
  if ! (cd "$dir" && eval "$change") >>"$dir/resume.log" 2>&1; then
    result "$name" "FAIL: could not prepare the case" -
    return
  fi
  mv "$dir/run.log" "$dir/stop.log"
  run "$dir" "$raw"
  local after
  after=$(checkpoints_of "$dir/run.log")
  if grep -q "resuming from a checkpoint of stage 0" "$dir/run.log" &&
     grep -q "Found checkpoint" "$dir/run.log" && [ $((stopped + ${after:-0})) = "$total" ]; then
    resumed="yes ($stopped + $after of $total checkpoints)"
    grep -q "comparing its MD5" "$dir/run.log" && resumed+=", MD5s read"
  fi
  if ! grep -q "Stage 1 done" "$dir/run.log"; then
    result="FAIL: $(grep -m1 'tolvane_stages: ' "$dir/run.log" || tail -1 "$dir/run.log")"
  elif ! same_output "$dir" "$work/ref" "$raw"; then
    result="FAIL: output differs from the uninterrupted run's"
  elif [ "$resumed" = no ]; then
    result="FAIL: stage 1 started again"
  else
    result="ok, identical"
  fi
  result "$name" "$result" "$resumed"
}

pids=()
case_ dot_slash 2 true ./raw & pids+=($!)
case_ absolute 3 true "$work/absolute/raw" & pids+=($!)
case_ renamed_folder 2 "mv raw renamed" renamed & pids+=($!)
case_ hard_links 3 "mkdir links && ln raw/* links/" links & pids+=($!)
case_ symbolic_links 2 "mkdir symlinks && for f in raw/*; do ln -s ../\$f symlinks/; done" symlinks & pids+=($!)
case_ cp_a_copy 5 "cp -a raw copy" copy & pids+=($!)
case_ touched 2 "touch raw/*" raw & pids+=($!)

# Another file system: a tmpfs holds the same bytes under another device.
shm=""
if [ -d /dev/shm ] && [ -w /dev/shm ] &&
   [ "$(stat -c %d /dev/shm)" != "$(stat -c %d "$work")" ]; then
  shm=$(mktemp -d /dev/shm/tolvane_raw_resume.XXXXXX)
  (case_ other_file_system 3 "cp -a raw '$shm/raw' && rm -r raw" "$shm/raw"; rm -rf "$shm") &
  pids+=($!)
else
  result other_file_system "skipped: no tmpfs at /dev/shm on another device" -
fi

# The same disk under another device number: an ext4 image on a loop device, detached and attached
# again to another loop device while the first one still holds it (as a USB disk that comes back
# after a reboot, or a remount, would).
loop_case() {
  local dir=$work/loop image=$work/loop.img first second
  mkdir -p "$dir/mnt"
  truncate -s 16M "$image" && mkfs.ext4 -q -F "$image" || return 2
  first=$(losetup -f --show "$image" 2>/dev/null) || return 2
  if ! mount "$first" "$dir/mnt" 2>/dev/null; then losetup -d "$first"; return 2; fi
  cp -a "$work/raw" "$dir/mnt/raw"
  run "$dir" mnt/raw --stop-after-checkpoints 2
  local before after
  before=$(stat -c '%d %i %s %Y' "$dir"/mnt/raw/* | awk '{print $1}' | sort -u)
  umount "$dir/mnt"
  second=$(losetup -f --show "$image" 2>/dev/null) || { losetup -d "$first"; return 2; }
  losetup -d "$first"
  mount "$second" "$dir/mnt" || { losetup -d "$second"; return 2; }
  after=$(stat -c '%d' "$dir"/mnt/raw/* | sort -u)
  echo "loop devices: $first ($before) -> $second ($after)" >"$dir/devices.log"
  mv "$dir/run.log" "$dir/stop.log"
  run "$dir" mnt/raw
  local stopped resumedN
  stopped=$(checkpoints_of "$dir/stop.log")
  resumedN=$(checkpoints_of "$dir/run.log")
  local result resumed="no"
  if [ "$before" = "$after" ]; then
    result="FAIL: the device number did not change"
  elif ! grep -q "Stage 1 done" "$dir/run.log"; then
    result="FAIL: $(grep -m1 'tolvane_stages: ' "$dir/run.log" || tail -1 "$dir/run.log")"
  elif ! same_output "$dir" "$work/ref" mnt/raw; then
    result="FAIL: output differs from the uninterrupted run's"
  elif ! grep -q "Found checkpoint" "$dir/run.log" || [ $((stopped + ${resumedN:-0})) != "$total" ]; then
    result="FAIL: stage 1 started again"
  else
    result="ok, identical (device $before -> $after)"
    resumed="yes ($stopped + $resumedN of $total checkpoints)"
    grep -q "comparing its MD5" "$dir/run.log" && resumed+=", MD5s read"
  fi
  umount "$dir/mnt"
  losetup -d "$second"
  result other_device_number "$result" "$resumed"
}
if [ "$(id -u)" = 0 ] && command -v losetup >/dev/null && command -v mkfs.ext4 >/dev/null &&
   [ -e /dev/loop-control ]; then
  (loop_case
   [ $? = 2 ] && result other_device_number "skipped: no loop device could be attached and mounted" -) &
  pids+=($!)
else
  result other_device_number "skipped: making loop devices needs root, losetup and mkfs.ext4" -
fi

# A byte changed between the stop and the resume: the files name another collection, made afresh
# (equal to an uninterrupted run over the changed file); the stopped one is left as it was.
changed_case() {
  local dir=$work/changed_file result
  mkdir -p "$dir"
  cp -a "$work/raw" "$dir/raw"
  run "$dir" raw --stop-after-checkpoints 2
  local old
  old=$(collection_of "$dir/run.log")
  cp -a "$dir/data/prep" "$dir/prep_at_stop"
  flip_byte "$dir/raw/$(ls "$dir/raw" | head -1)"
  mv "$dir/run.log" "$dir/stop.log"
  run "$dir" raw
  local new
  new=$(collection_of "$dir/run.log")
  if ! grep -q "Stage 1 done" "$dir/run.log"; then
    result="FAIL: $(grep -m1 'tolvane_stages: ' "$dir/run.log" || tail -1 "$dir/run.log")"
  elif [ -z "$new" ] || [ "$new" = "$old" ] || ! grep -q "Collection $new (3 raw files): new" "$dir/run.log"; then
    result="FAIL: the changed file did not make a new collection"
  elif ! same_output "$dir" "$work/ref_changed" raw; then
    result="FAIL: the new collection differs from an uninterrupted run over the changed file"
  else
    local f left=0
    for f in "$dir/prep_at_stop"/*"$old"* "$dir/prep_at_stop"/fragmented/*"$old"*; do
      [ -e "$f" ] || continue
      cmp -s "$f" "$dir/data/prep/${f#"$dir/prep_at_stop/"}" || left=1
    done
    if [ $left = 1 ]; then
      result="FAIL: the stopped collection was changed"
    else
      result="ok, new collection $new made afresh; $old left as stopped"
    fi
  fi
  result changed_file "$result" "no (another collection)"
}
changed_case & pids+=($!)

# 4 KiB of samples of the first file changed (the size kept) after the runner has read it for its MD5, which
# names the collection, at the first open of the second file (the shim): stage 1 must not make the
# collection of the old bytes from the new ones. It stops at once, naming the file.
changed_after_md5_case() {
  local dir=$work/changed_after_md5 result
  mkdir -p "$dir"
  cp -a "$work/raw" "$dir/raw"
  local first second
  first=$(LC_ALL=C ls "$dir/raw" | sed -n 1p)
  second=$(LC_ALL=C ls "$dir/raw" | sed -n 2p)
  # Samples of the first of its four blocks.
  local status=0 offset=$(( $(stat -c %s "$dir/raw/$first") / 8 ))
  TOLVANE_SHIM_TRIGGER="/$second" TOLVANE_SHIM_CHANGE="$dir/raw/$first" \
    TOLVANE_SHIM_OFFSET=$offset LD_PRELOAD="$shim" run "$dir" raw || status=$?
  if cmp -s "$work/raw/$first" "$dir/raw/$first"; then
    result="FAIL: the shim did not change $first"
  elif grep -q "Stage 1 done" "$dir/run.log"; then
    result="FAIL: stage 1 made collection $(collection_of "$dir/run.log") of the checked bytes from others"
  elif [ $status != 1 ] || ! grep -q "Raw file raw/$first changed since its MD5 was checked" "$dir/run.log"; then
    result="FAIL: $(grep -m1 'tolvane_stages: ' "$dir/run.log" || tail -1 "$dir/run.log")"
  else
    result="ok, stage 1 stopped naming $first"
  fi
  result changed_after_md5 "$result" "no (a new run)"
}
if [ -n "$shim" ]; then
  changed_after_md5_case & pids+=($!)
else
  result changed_after_md5 "skipped: no change shim given" -
fi
for p in "${pids[@]}"; do wait "$p"; done

failed=0
printf '%-20s | %-70s | %s\n' case result "resumed from checkpoint"
for c in dot_slash absolute renamed_folder hard_links symbolic_links cp_a_copy touched \
         other_file_system other_device_number changed_file changed_after_md5; do
  IFS='|' read -r name result resumed <"$work/$c.result" || result="FAIL: no result" resumed=-
  printf '%-20s | %-70s | %s\n' "$c" "$result" "$resumed"
  case $result in ok*|skipped*) ;; *) failed=1 ;; esac
done
if [ $failed = 0 ]; then
  echo "all cases passed"
  rm -rf "$work"
fi
exit $failed
