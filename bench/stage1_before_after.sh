#!/usr/bin/env bash
# Stage 1 before and after a change, in one run: builds bench/stage1_bench of this tree against
# the libraries of an earlier commit (BASE, default main) in a build folder of its own, then runs
# this build's stage1_bench with --before pointing at it. Each case and thread count runs in both,
# alternating, each run a process of its own; the table sets them side by side with the bare FFT
# time of the same transforms and says whether both wrote the same files.
#
# Usage: bench/stage1_before_after.sh [BASE] [BASE_BUILD_DIR]   (from the worktree; this tree's
# build is $TOLVANE_BUILD_DIR or build/). BENCH_THREADS and BENCH_CASES pass to stage1_bench.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
base=${1:-main}
base_build=${2:-${TMPDIR:-/tmp}/stage1_before_after}
build=${TOLVANE_BUILD_DIR:-$root/build}
src=$base_build/src
rev=$(git -C "$root" rev-parse "$base")
if [ "$(cat "$base_build/rev" 2>/dev/null)" != "$rev" ]; then
  rm -rf "$base_build"
  mkdir -p "$src"
  git -C "$root" archive "$rev" | tar -x -C "$src"
  [ -e "$root/node_modules" ] && ln -s "$(readlink -f "$root/node_modules")" "$src/node_modules"
  echo "$rev" >"$base_build/rev"
fi
# The bench's own source is this tree's: only the stages' libraries come from BASE.
cp "$root/bench/stage1_bench.cpp" "$src/bench/stage1_bench.cpp"
if [ ! -f "$base_build/build/build.ninja" ]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$src" -B "$base_build/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" >/dev/null
fi
ninja -C "$base_build/build" -j "${BENCH_BUILD_JOBS:-4}" stage1_bench >/dev/null
ninja -C "$build" -j "${BENCH_BUILD_JOBS:-4}" stage1_bench >/dev/null
echo "before: $base ($rev), after: $(git -C "$root" rev-parse HEAD)$(git -C "$root" diff --quiet || echo ' with uncommitted changes')"
exec "$build/bench/stage1_bench" --before "$base_build/build/bench/stage1_bench"
