#!/usr/bin/env bash
# Starts or stops the loopback nginx of the HTTP backend tests (a ctest fixture).
#   http_server.sh start <state-dir>
#   http_server.sh stop <state-dir>
# Everything lives in the state directory: the test CA and server certificates (made here, never
# kept in the repository), the configuration, pid, logs, temporary paths and the document root
# "public", which every server serves with a listing page. The tests put their collections in
# sub-folders of it. The ports, one per server, are written to "ports.env" once nginx listens:
#   PLAIN_PORT    plain HTTP
#   TLS_IP_PORT   HTTPS, certificate for IP:127.0.0.1 signed by ca.pem
#   TLS_DNS_PORT  HTTPS, certificate for DNS:localhost only, same CA
#   NORANGE_PORT  max_ranges 0 (ranges ignored: 200 and the whole file)
#   SLOW_PORT     limit_rate 10 (bytes per second)
#   UUID500_PORT  500 for every *.uuid
#   TDM404_PORT   404 for every *.tdm (the listing still names them)
# The access log has one line per request: '$server_port $request_uri $status "$http_range"'.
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

# A port nothing answers on now and not yet taken by this run; nginx may still lose it to a race,
# and then a new set is tried.
taken=" "
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 30000))
    [[ $taken == *" $port "* ]] && continue
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
  done
  taken="$taken$port "
  echo "$port"
}

make_certificates() {
  local d=$state/certs
  rm -rf "$d" && mkdir -p "$d"
  openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=Tolvane Test CA" -days 2 \
    -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null
  for kind in ip dns; do
    local san="IP:127.0.0.1"
    [ "$kind" = dns ] && san="DNS:localhost"
    openssl req -newkey rsa:2048 -nodes -subj "/CN=Tolvane Test Server" \
      -keyout "$d/$kind.key" -out "$d/$kind.csr" 2>/dev/null
    echo "subjectAltName=$san" >"$d/$kind.ext"
    openssl x509 -req -in "$d/$kind.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
      -days 2 -extfile "$d/$kind.ext" -out "$d/$kind.pem" 2>/dev/null
  done
  cp "$d/ca.pem" "$state/ca.pem"
}

server() {  # port, extra directives
  cat <<CONF
  server {
    listen 127.0.0.1:$1 $2;
    root $state/public;
    autoindex on;
    $3
  }
CONF
}

case "$action" in
  start)
    stop
    mkdir -p "$state/public" "$state/tmp" "$state/logs"
    chmod 755 "$state" "$state/public"
    rm -f "$state/ports.env" "$state/logs/access.log"
    make_certificates
    user_line=""
    [ "$(id -u)" = 0 ] && user_line="user root;"
    for _ in $(seq 1 10); do
      taken=" "
      plain=$(free_port) tls_ip=$(free_port) tls_dns=$(free_port) norange=$(free_port)
      slow=$(free_port) uuid500=$(free_port) tdm404=$(free_port)
      c=$state/certs
      {
        cat <<CONF
$user_line
daemon off;
worker_processes 2;
pid $state/nginx.pid;
error_log $state/logs/error.log info;
events { worker_connections 256; }
http {
  log_format ranges '\$server_port \$request_uri \$status "\$http_range"';
  access_log $state/logs/access.log ranges;
  client_body_temp_path $state/tmp/body;
  proxy_temp_path $state/tmp/proxy;
  fastcgi_temp_path $state/tmp/fastcgi;
  uwsgi_temp_path $state/tmp/uwsgi;
  scgi_temp_path $state/tmp/scgi;
  default_type application/octet-stream;
CONF
        server "$plain" "" ""
        server "$tls_ip" "ssl" "ssl_certificate $c/ip.pem; ssl_certificate_key $c/ip.key;"
        server "$tls_dns" "ssl" "ssl_certificate $c/dns.pem; ssl_certificate_key $c/dns.key;"
        server "$norange" "" "max_ranges 0;"
        server "$slow" "" "limit_rate 10;"
        server "$uuid500" "" 'location ~ \.uuid$ { return 500; }'
        server "$tdm404" "" 'location ~ \.tdm$ { return 404; }'
        echo "}"
      } >"$state/nginx.conf"
      nohup "$nginx" -p "$state" -e "$state/logs/error.log" -c "$state/nginx.conf" >"$state/logs/nginx.out" 2>&1 </dev/null &
      for _ in $(seq 1 100); do
        if [ -f "$state/nginx.pid" ] && (exec 3<>"/dev/tcp/127.0.0.1/$tdm404") 2>/dev/null; then
          cat >"$state/ports.env" <<ENV
PLAIN_PORT=$plain
TLS_IP_PORT=$tls_ip
TLS_DNS_PORT=$tls_dns
NORANGE_PORT=$norange
SLOW_PORT=$slow
UUID500_PORT=$uuid500
TDM404_PORT=$tdm404
ENV
          echo "nginx on 127.0.0.1: $(tr '\n' ' ' <"$state/ports.env")"
          exit 0
        fi
        if ! jobs -r | grep -q .; then break; fi  # nginx exited (a port clash): try another set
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
