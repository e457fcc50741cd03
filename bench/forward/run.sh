#!/usr/bin/env bash
# The forwarding benchmark: one TCP service on loopback, reached directly and through each peer,
# measured side by side in one run by forward_load (bulk both ways, first byte of a new
# connection, CPU of the processes that carry the forward).
#   bench/forward/run.sh [BUILD_DIR]     (default build/forward-release; built optimised if missing)
# Environment: MIB (per transfer, default 512), ROUNDS (3), CONNECTIONS (200), GAP_MS (20).
# Peers: our tunnel dialling the server directly and through the proxy engine's SOCKS entry; a TLS
# port-forward of two socat processes; an OpenSSH remote forward (ssh -R) to a private sshd.
# Debian's socat and openssh-server are installed when missing (root only).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/forward-release}
engine=$build/cmd/tavrin-engine/tavrin-engine
load=$build/bench/forward/forward_load

if [[ ! -x $engine || ! -x $load ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_SANITIZE=OFF -DTAVRIN_TESTS=OFF >/dev/null
fi
ninja -C "$build" -j 2 tavrin-engine forward_load >/dev/null

missing=()
command -v socat >/dev/null || missing+=(socat)
[[ -x /usr/sbin/sshd ]] || missing+=(openssh-server)
if ((${#missing[@]})); then
  if [[ $(id -u) == 0 ]]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "not root: running without ${missing[*]}" >&2
  fi
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

started() { pids+=("$!"); }
wait_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing answers on port $1 (logs in $work)" >&2
  return 1
}

# An EC CA and a server certificate for relay.test signed by it.
ssl() { openssl "$@" 2>/dev/null; }
ssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/ca.key" -out "$work/ca.crt" \
  -days 1 -subj /CN=bench-ca -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
ssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/server.key" -out "$work/server.csr" \
  -subj /CN=relay.test
echo "subjectAltName=DNS:relay.test,IP:127.0.0.1" >"$work/server.ext"
ssl x509 -req -in "$work/server.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial -out "$work/server.crt" \
  -days 1 -extfile "$work/server.ext"

read -r service control socks tunnel tunnel_socks socat_tls socat_in ssh_port ssh_remote < <("$load" free-ports 9 | xargs)

"$load" serve "$service" & started
token=bench-$RANDOM$RANDOM

cat >"$work/server.json" <<JSON
{"bindAddr":"127.0.0.1","bindPort":$control,"proxyBindAddr":"127.0.0.1",
 "auth":{"method":"token","token":"$token","additionalScopes":["HeartBeats","NewWorkConns"]},
 "transport":{"tls":{"force":true,"certFile":"$work/server.crt","keyFile":"$work/server.key"}},
 "log":{"to":"console","level":"warn"}}
JSON
client_doc() { # NAME REMOTE_PORT PROXY_URL_MEMBER
  cat <<JSON
{"serverAddr":"127.0.0.1","serverPort":$control,"loginFailExit":false,"user":"$1",
 "auth":{"method":"token","token":"$token","additionalScopes":["HeartBeats","NewWorkConns"]},
 "transport":{"protocol":"tcp",$3"poolCount":5,
   "tls":{"enable":true,"serverName":"relay.test","trustedCaFile":"$work/ca.crt"}},
 "log":{"to":"console","level":"warn"},
 "proxies":[{"name":"bench","type":"tcp","localIP":"127.0.0.1","localPort":$service,"remotePort":$2}]}
JSON
}
client_doc direct "$tunnel" "" >"$work/client.json"
client_doc socks "$tunnel_socks" "\"proxyURL\":\"socks5://127.0.0.1:$socks\"," >"$work/client-socks.json"
cat >"$work/socks.json" <<JSON
{"log":{"level":"warn"},
 "inbounds":[{"type":"socks","tag":"socks","listen":"127.0.0.1","listen_port":$socks}],
 "outbounds":[{"type":"direct","tag":"direct"}],"route":{"final":"direct"}}
JSON

"$engine" forward-server "$work/server.json" 2>"$work/server.log" & started; server_pid=$!
"$engine" proxy "$work/socks.json" 2>"$work/socks.log" & started; socks_pid=$!
wait_port "$control"
wait_port "$socks"
"$engine" forward-client "$work/client.json" 2>"$work/client.log" & started; client_pid=$!
"$engine" forward-client "$work/client-socks.json" 2>"$work/client-socks.log" & started; client_socks_pid=$!
wait_port "$tunnel"
wait_port "$tunnel_socks"
targets=("direct=$service"
  "tavrin=$tunnel:$server_pid,$client_pid"
  "tavrin+socks-engine=$tunnel_socks:$server_pid,$client_socks_pid,$socks_pid")

if command -v socat >/dev/null; then
  socat "OPENSSL-LISTEN:$socat_tls,bind=127.0.0.1,reuseaddr,fork,cert=$work/server.crt,key=$work/server.key,verify=0" \
    "TCP:127.0.0.1:$service" 2>"$work/socat-out.log" & started; socat_out=$!
  socat "TCP-LISTEN:$socat_in,bind=127.0.0.1,reuseaddr,fork" \
    "OPENSSL:127.0.0.1:$socat_tls,cafile=$work/ca.crt,commonname=relay.test" 2>"$work/socat-in.log" & started; socat_in_pid=$!
  wait_port "$socat_in"
  targets+=("socat-tls=$socat_in:$socat_in_pid,$socat_out")
fi

if [[ -x /usr/sbin/sshd && $(id -u) == 0 ]]; then
  source "$root/bench/ssh_peer.sh"
  ssh_peer_files "$work" "$ssh_port"
  /usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" & started; sshd_pid=$!
  wait_port "$ssh_port"
  # shellcheck disable=SC2046
  ssh $(ssh_forward_options "$work") -p "$ssh_port" \
    -R "127.0.0.1:$ssh_remote:127.0.0.1:$service" "$(id -un)@127.0.0.1" 2>"$work/ssh.log" & started; ssh_pid=$!
  wait_port "$ssh_remote"
  targets+=("openssh-R=$ssh_remote:$sshd_pid,$ssh_pid")
fi

echo "$(nproc) cores; $(openssl version); $(socat -V 2>/dev/null | sed -n 2p); $(ssh -V 2>&1)"
"$load" compare --mib "${MIB:-512}" --rounds "${ROUNDS:-3}" --connections "${CONNECTIONS:-200}" \
  --gap-ms "${GAP_MS:-20}" "${targets[@]}"
