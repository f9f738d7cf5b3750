# Shared by the resume tests (stage1_resume_test.sh, later_stages_resume_test.sh), which source it
# first with their arguments (<tolvane_stages> <make_guppi> <scratch directory> [quick]), then set `common`
# (the job options of every run) and define `compare <name>`. A script may also define
# `prepare_scenario <name>` to set up a scenario's data directory before its first run.
set -uo pipefail
stages=$1
make_guppi=$2
work=$3
# "quick" runs a few scenarios that still resume through every stage (for the sanitizer build,
# where each run is several times slower); without it, every scenario runs.
mode=${4:-all}
rm -rf "$work"
mkdir -p "$work/raw"

# Runs the tool on data directory $1 with its own key file and log; the status is not checked (a
# killed run ends with 137, a stopped one with 3). The subshell (which must not exec the tool
# itself) keeps bash's "Killed" notice out of the output.
run() {
  local dir=$1; shift
  ("$stages" -d "$dir" --key-file "$dir.key" "${common[@]}" --log-level info "$@" >>"$dir.log" 2>&1; true) 2>/dev/null
}

# same_folders <name> <reference folder> <folder>: whether both hold the same files with the same
# bytes; otherwise prints "FAIL <name>:" with the first differences.
same_folders() {
  local name=$1 ref=$2 dir=$3
  if ! diff -r "$ref" "$dir" >/dev/null 2>&1; then
    echo "FAIL $name: $(diff -rq "$ref" "$dir" 2>&1 | head -3 | tr '\n' ' ')"
    return 1
  fi
}

# One scenario: runs with the given hook arguments in turn (each group separated by "--"), then a
# plain run to the end, then `compare`.
scenario() {
  local name=$1; shift
  local dir=$work/$name args=()
  if declare -F prepare_scenario >/dev/null; then prepare_scenario "$name"; fi
  for a in "$@" --; do
    if [ "$a" = "--" ]; then
      [ ${#args[@]} -gt 0 ] && run "$dir" "${args[@]}"
      args=()
    else
      args+=("$a")
    fi
  done
  run "$dir"
  compare "$name"
}
