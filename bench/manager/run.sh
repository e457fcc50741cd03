#!/usr/bin/env bash
# The manager benchmark: our server and Debian's nginx serve the same page bytes with the same
# headers on the same two cores (SERVER_CORES, default 0,1; our server runs two io threads, nginx
# two workers); wrk and manager_load run on other cores (LOAD_CORES, default 2-5), 32 connections.
#   bench/manager/run.sh [BUILD_DIR]     (default build/release; built optimised if missing)
# Measures: static GET / of both, signed-in GET /api/status, status while a storm of failing
# sign-ins from many loopback addresses runs, and the server's memory per idle connection; then
# over HTTPS (both with the same RSA-2048 certificate): GET /app.js by 32 connections, and 20
# GETs of /app.js one after another on one kept connection (p50, p99, slowest).
# Debian's wrk and nginx are installed when missing (root only).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
server_cores=${SERVER_CORES:-0,1}
load_cores=${LOAD_CORES:-2-5}
seconds=${SECONDS_PER_RUN:-10}

if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_SANITIZE=OFF -DTAVRIN_TESTS=OFF >/dev/null
fi
ninja -C "$build" -j 3 manager_serve manager_load >/dev/null

missing=()
command -v wrk >/dev/null || missing+=(wrk)
[[ -x /usr/sbin/nginx ]] || missing+=(nginx)
if ((${#missing[@]})); then
  if [[ $(id -u) == 0 ]]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "not root: cannot install ${missing[*]}" >&2
    exit 1
  fi
fi

source "$root/bench/background.sh"

taskset -c "$server_cores" "$build/bench/manager/manager_serve" "$work/state" >"$work/serve.out" &
pids+=($!)
serve_pid=$!
for _ in $(seq 100); do [[ -s $work/serve.out ]] && break; sleep 0.1; done
read -r port session <"$work/serve.out"

# The same server over HTTPS, and the certificate nginx serves too.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/certificate.pem" 2>/dev/null
taskset -c "$server_cores" "$build/bench/manager/manager_serve" "$work/tls-state" "$work/certificate.pem" "$work/key.pem" \
  >"$work/tls-serve.out" &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/tls-serve.out ]] && break; sleep 0.1; done
read -r tls_port _ <"$work/tls-serve.out"

# nginx with the page bytes and every header our static answer carries.
mkdir -p "$work/www" "$work/nginx"
cp "$root/src/web/index.html" "$root/src/web/app.js" "$work/www/"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
nginx_port=$(free_port)
nginx_tls_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
user root;
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server_tokens off;
  etag off;
  client_body_temp_path $work/nginx;
  # Inherited by both locations, which set no headers of their own.
  add_header Cache-Control "no-store" always;
  add_header X-Content-Type-Options "nosniff" always;
  add_header Referrer-Policy "no-referrer" always;
  add_header Content-Security-Policy "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'" always;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location = / {
      types {}
      default_type "text/html; charset=utf-8";
      try_files /index.html =404;
    }
  }
  server {
    listen 127.0.0.1:$nginx_tls_port ssl;
    ssl_certificate $work/certificate.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/www;
    location = /app.js {
      types {}
      default_type "text/javascript; charset=utf-8";
    }
  }
}
CONF
taskset -c "$server_cores" /usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
for _ in $(seq 50); do (echo >/dev/tcp/127.0.0.1/$nginx_tls_port) 2>/dev/null && break; sleep 0.1; done

# wrk: requests/s, p99 and every error it saw (socket errors and non-2xx answers).
measure() {
  local name=$1 connections=$2
  shift 2
  local out
  out=$(taskset -c "$load_cores" wrk -t4 -c"$connections" -d"${seconds}s" --latency "$@")
  local rps p99 errors non2xx
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(awk '/Socket errors/ {gsub(",", ""); print $4 + $6 + $8 + $10}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $5}' <<<"$out")
  printf '%-34s %12s %10s %8s\n' "$name" "$rps" "$p99" "$((${errors:-0} + ${non2xx:-0}))"
}

read -r _ count before after < <(taskset -c "$load_cores" "$build/bench/manager/manager_load" idle "$port" 32 "$serve_pid")
echo "idle connections: $count held, resident memory $before KiB -> $after KiB ($(( (after - before) * 1024 / count )) bytes each)"
printf '%-34s %12s %10s %8s\n' "load (32 connections, ${seconds}s)" "requests/s" "p99" "errors"
measure "static GET / (ours)" 32 "http://127.0.0.1:$port/"
measure "static GET / (nginx)" 32 "http://127.0.0.1:$nginx_port/"
measure "GET /api/status, signed in" 32 -H "Cookie: tvn_admin=$session" "http://127.0.0.1:$port/api/status"
taskset -c "$load_cores" "$build/bench/manager/manager_load" storm "$port" "$((seconds + 2))" 8 >"$work/storm.out" &
storm=$!
sleep 1
# The listener admits 32 connections: 8 for the storm, 24 for status.
measure "GET /api/status during the storm" 24 -H "Cookie: tvn_admin=$session" "http://127.0.0.1:$port/api/status"
wait "$storm"
read -r _ total refused limited storm_errors <"$work/storm.out"
echo "sign-in storm: $total failing sign-ins ($refused answered 401, $limited 429, $storm_errors errors)"

measure "HTTPS GET /app.js (ours)" 32 "https://127.0.0.1:$tls_port/app.js"
measure "HTTPS GET /app.js (nginx)" 32 "https://127.0.0.1:$nginx_tls_port/app.js"
printf '%-34s %12s %10s %10s\n' "/app.js on one kept HTTPS conn." "p50 us" "p99 us" "max us"
for side in "ours $tls_port" "nginx $nginx_tls_port"; do
  read -r name side_port <<<"$side"
  read -r _ answers p50 p99 slowest errors < <(taskset -c "$load_cores" "$build/bench/manager/manager_load" keepalive "$side_port" 20 /app.js)
  printf '%-34s %12s %10s %10s   %s answers, %s errors\n' "  20 requests ($name)" "$p50" "$p99" "$slowest" "$answers" "$errors"
done
