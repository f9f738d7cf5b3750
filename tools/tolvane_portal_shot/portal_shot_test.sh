#!/usr/bin/env bash
# tolvane_portal_shot on the staged collection without a display (it starts its own X server):
# a PNG of the requested window size for the whole collection and for a region with time
# horizontal; exit 1 with a message for a collection that is not there or whose file is cut short,
# 2 for a usage error.
# Usage: portal_shot_test.sh TOOL STAGE_DIR SCRATCH
set -uo pipefail
tool=$1
stage=$2
scratch=$3
rm -rf "$scratch"
mkdir -p "$scratch/share"
export TOLVANE_SHARE="$scratch/share"
unset DISPLAY
id=$(basename "$(ls "$stage"/public/*.tdc | head -n 1)" .tdc)
fail=0

# The PNG's width and height from its header.
png_size() {
  python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]))' "$1"
}
check() {  # name expected actual
  if [ "$2" != "$3" ]; then
    echo "FAIL $1: expected '$2', got '$3'" >&2
    fail=1
  else
    echo "ok $1"
  fi
}

"$tool" "$stage" "$id" -o "$scratch/whole.png" >"$scratch/whole.out" 2>"$scratch/whole.err"
check "whole collection exits 0" 0 $?
check "whole collection size" 1200x800 "$(png_size "$scratch/whole.png" 2>/dev/null)"

# The middle half of the band the whole view showed, with time horizontal: shown as asked.
read -r t_range f_range < <(sed -n 's/^shown //p' "$scratch/whole.out")
half=$(python3 -c 'import sys; a,b=map(float,sys.argv[1].split(":")); w=b-a; print("%r:%r" % (a+w/4, b-w/4))' "$f_range")
"$tool" "$stage" "$id" -o "$scratch/region.png" --size 900x600 --direction 1 --time "$t_range" \
  --freq "$half" >"$scratch/region.out" 2>"$scratch/region.err"
check "middle half, time horizontal exits 0" 0 $?
check "middle half size" 900x600 "$(png_size "$scratch/region.png" 2>/dev/null)"
shown=$(sed -n 's/^shown [^ ]* //p' "$scratch/region.out")
check "middle half shown" ok "$(python3 -c 'import sys
a,b=map(float,sys.argv[1].split(":")); c,d=map(float,sys.argv[2].split(":"))
print("ok" if abs(a-c)<0.01*(b-a) and abs(b-d)<0.01*(b-a) else "%s vs %s" % (sys.argv[1], sys.argv[2]))' "$half" "$shown")"

# A range past one edge of the collection (each edge in turn, and both axes): the part of it in
# the collection is shown.
for edge in low high; do
  read -r t_past f_past expected < <(python3 -c 'import sys
t0,t1=map(float,sys.argv[1].split(":")); f0,f1=map(float,sys.argv[2].split(":"))
w=t1-t0; g=f1-f0
if sys.argv[3]=="low":
  print("%r:%r %r:%r %r:%r:%r:%r" % (t0-w/2, t0+w/2, f0-g/2, f0+g/2, t0, t0+w/2, f0, f0+g/2))
else:
  print("%r:%r %r:%r %r:%r:%r:%r" % (t1-w/2, t1+w/2, f1-g/2, f1+g/2, t1-w/2, t1, f1-g/2, f1))' \
    "$t_range" "$f_range" "$edge")
  "$tool" "$stage" "$id" -o "$scratch/past_$edge.png" --size 600x400 --time "$t_past" \
    --freq "$f_past" >"$scratch/past_$edge.out" 2>"$scratch/past_$edge.err"
  check "range past the $edge edges exits 0" 0 $?
  check "range past the $edge edges shows the part inside" ok "$(python3 -c 'import sys
e=list(map(float,sys.argv[1].split(":")))
parts=sys.argv[2].split()
s=list(map(float,parts[0].split(":")))+list(map(float,parts[1].split(":"))) if len(parts)==2 else []
ok=len(s)==4 and all(abs(a-b)<=1e-6*max(abs(e[1]-e[0]),abs(e[3]-e[2])) + 1e-6*abs(a) for a,b in zip(e,s))
print("ok" if ok else "%s vs %s" % (sys.argv[1], sys.argv[2]))' "$expected" "$(sed -n 's/^shown //p' "$scratch/past_$edge.out")")"
done

# A range that misses the collection: a clear refusal, no picture.
read -r t_out < <(python3 -c 'import sys; a,b=map(float,sys.argv[1].split(":")); print("%r:%r" % (b+1, b+2))' "$t_range")
"$tool" "$stage" "$id" -o "$scratch/outside.png" --time "$t_out" >/dev/null 2>"$scratch/outside.err"
check "range outside the collection exits 1" 1 $?
grep -q "the requested range lies outside collection" "$scratch/outside.err"
check "range outside the collection says so" 0 $?

"$tool" "$stage" no_such_collection -o "$scratch/none.png" >/dev/null 2>"$scratch/none.err"
check "missing collection exits 1" 1 $?
grep -q "collection no_such_collection is not in" "$scratch/none.err"
check "missing collection says so" 0 $?
[ ! -e "$scratch/none.png" ]
check "missing collection writes nothing" 0 $?

# A collection file cut short: not one the backend can read, so the same refusal.
mkdir -p "$scratch/cut/public"
cp "$stage"/public/"$id".* "$scratch/cut/public/"
truncate -s 100 "$scratch/cut/public/$id.tdc"
"$tool" "$scratch/cut" "$id" -o "$scratch/cut.png" >/dev/null 2>"$scratch/cut.err"
check "cut collection file exits 1" 1 $?
grep -q "collection $id is not in" "$scratch/cut.err"
check "cut collection file says so" 0 $?

"$tool" "$stage" "$id" -o "$scratch/bad.png" --size 12 >/dev/null 2>"$scratch/bad.err"
check "bad size exits 2" 2 $?

if [ $fail -ne 0 ]; then
  cat "$scratch"/*.err >&2
  exit 1
fi
rm -rf "$scratch"
echo "portal_shot_test: all passed"
