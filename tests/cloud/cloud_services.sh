#!/usr/bin/env bash
# Starts or stops the loopback cloud services of the cloud tests (a ctest fixture).
#   cloud_services.sh start <state-dir> <node_modules-dir> <switch-bucket>/<switch-key> <switch-word> <bucket>...
#   cloud_services.sh stop <state-dir>
set -euo pipefail
action=$1 state=$2
here=$(cd "$(dirname "$0")" && pwd)
case "$action" in
  start)
    modules=$3
    shift 3
    "$0" stop "$state" || true
    mkdir -p "$state"
    rm -f "$state/ports.env"
    NODE_PATH="$modules" nohup node "$here/cloud_services.js" "$state" "$@" \
      >"$state/services.log" 2>&1 </dev/null &
    echo $! >"$state/services.pid"
    # A loaded machine may take long to start node and its services: wait up to 55 s (below the
    # fixture's ctest time-out), but no longer than it takes ports.env to appear.
    deadline=$((SECONDS + 55))
    while [ "$SECONDS" -lt "$deadline" ]; do
      if [ -f "$state/ports.env" ]; then
        cat "$state/ports.env"
        exit 0
      fi
      st=$(ps -o stat= -p "$(cat "$state/services.pid")" 2>/dev/null || true)
      if [ -z "$st" ] || [[ $st == Z* ]]; then break; fi
      sleep 0.05
    done
    echo "cloud services did not start:" >&2
    cat "$state/services.log" >&2
    exit 1
    ;;
  stop)
    if [ -f "$state/services.pid" ]; then
      pid=$(cat "$state/services.pid")
      kill "$pid" 2>/dev/null || true
      # Gone, or a zombie waiting for init to reap it: either way it has stopped. A late exit
      # would remove the ports.env of the services started next, so this waits up to 20 s.
      deadline=$((SECONDS + 20))
      while [ "$SECONDS" -lt "$deadline" ]; do
        st=$(ps -o stat= -p "$pid" 2>/dev/null || true)
        [ -z "$st" ] || [[ $st == Z* ]] && break
        sleep 0.05
      done
      rm -f "$state/services.pid"
    fi
    ;;
esac
