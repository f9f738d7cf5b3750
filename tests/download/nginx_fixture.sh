#!/usr/bin/env bash
# Starts or stops the loopback nginx of the download tests (a ctest fixture).
#   nginx_fixture.sh start <state-dir>
#   nginx_fixture.sh stop <state-dir>
# Everything lives in the state directory: the generated configuration, pid, logs, temporary
# paths and the document root ("www"). The chosen port is written to "port" once nginx listens.
# Locations:
#   /<name>                  plain files of www
#   /slow/<name>             the same files at 64 KiB/s
#   /norange/<name>          the same files, whole (200) whatever range is asked for
#   /redirect-file/<name>    302 to file://<www>/<name>
#   /redirect-http/<name>    302 to /<name>
#   anything missing         404
# The access log has one line per request: '$request_uri "$http_range" $status $body_bytes_sent'.
set -euo pipefail
action=$1 state=$(mkdir -p "$2" && cd "$2" && pwd)
nginx=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}

stop() {
  if [ -f "$state/nginx.pid" ]; then
    pid=$(cat "$state/nginx.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      st=$(ps -o stat= -p "$pid" 2>/dev/null || true)
      [ -z "$st" ] || [[ $st == Z* ]] && break
      sleep 0.05
    done
    rm -f "$state/nginx.pid"
  fi
}

# A port nothing answers on now; nginx may still lose it to a race, and then the next is tried.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 30000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
  done
  echo "$port"
}

case "$action" in
  start)
    stop
    mkdir -p "$state/www" "$state/tmp" "$state/logs"
    rm -f "$state/port" "$state/logs/access.log"
    user_line=""
    [ "$(id -u)" = 0 ] && user_line="user root;"
    for _ in $(seq 1 10); do
      port=$(free_port)
      cat >"$state/nginx.conf" <<CONF
$user_line
daemon off;
worker_processes 1;
pid $state/nginx.pid;
error_log $state/logs/error.log info;
events { worker_connections 64; }
http {
  log_format ranges '\$request_uri "\$http_range" \$status \$body_bytes_sent';
  access_log $state/logs/access.log ranges;
  client_body_temp_path $state/tmp/body;
  proxy_temp_path $state/tmp/proxy;
  fastcgi_temp_path $state/tmp/fastcgi;
  uwsgi_temp_path $state/tmp/uwsgi;
  scgi_temp_path $state/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    root $state/www;
    location /slow/ {
      alias $state/www/;
      limit_rate 64k;
    }
    location /norange/ {
      alias $state/www/;
      max_ranges 0;
    }
    location ~ ^/redirect-file/(.*)\$ {
      return 302 file://$state/www/\$1;
    }
    location ~ ^/redirect-http/(.*)\$ {
      return 302 /\$1;
    }
  }
}
CONF
      nohup "$nginx" -p "$state" -e "$state/logs/error.log" -c "$state/nginx.conf" >"$state/logs/nginx.out" 2>&1 </dev/null &
      for _ in $(seq 1 100); do
        if [ -f "$state/nginx.pid" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
          echo "$port" >"$state/port"
          echo "nginx on 127.0.0.1:$port"
          exit 0
        fi
        if ! jobs -r | grep -q .; then break; fi  # nginx exited (a port clash): try another
        sleep 0.05
      done
      stop
    done
    echo "nginx did not start:" >&2
    cat "$state/logs/error.log" "$state/logs/nginx.out" >&2 || true
    exit 1
    ;;
  stop)
    stop
    ;;
esac
