#!/usr/bin/env bash
# The forwarding benchmark: one TCP service on loopback, reached directly, through our tunnel and
# through an OpenSSH remote forward (ssh -R to a private sshd), all measured side by side in one
# run by the same client, forward_load (short connections 16 at once and one at a time p50/p99,
# against a service that answers and closes and one that answers and waits for the client to close;
# bulk both ways; 16 connections' round trips alone and beside a bulk stream, p99; memory per open
# connection on each side; CPU of the processes that carry the forward).
#   bench/forward/run.sh [BUILD_DIR]     (default build/forward-release; built optimised if missing)
# Both peers' server and client sides run pinned to the same cores, first PEER_CPUS_WIDE (0-3) and
# then PEER_CPUS_NARROW (0-1); the service and forward_load run on LOAD_CPUS (8-11).
# Environment: MIB (per transfer, default 512), ROUNDS (3), CONNECTIONS (200), GAP_MS (20),
# BURST (4000), IDLE (200), EXCHANGES (200). BASELINE_ENGINE: another build's tavrin-engine, run
# beside ours on the same cores as the row "baseline" (an earlier version, for before and after).
# Debian's openssh-server is installed when missing (root only).
# STUCK="100 1000": instead of the comparison, the resident memory of each forward's processes with
# that many readers that ask for an endless download and never read it, and 10 s after they closed
# (forward_load stuck; each count on freshly started peers, on PEER_CPUS_WIDE only).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/forward-release}
engine=$build/cmd/tavrin-engine/tavrin-engine
load=$build/bench/forward/forward_load
load_cpus=${LOAD_CPUS:-8-11}

if [[ ! -x $engine || ! -x $load ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_SANITIZE=OFF -DTAVRIN_TESTS=OFF >/dev/null
fi
ninja -C "$build" -j 2 tavrin-engine forward_load >/dev/null

if [[ ! -x /usr/sbin/sshd ]]; then
  if [[ $(id -u) == 0 ]]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends openssh-server >/dev/null
  else
    echo "not root: running without ssh -R" >&2
  fi
fi

source "$root/bench/background.sh"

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

read -r service control tunnel ssh_port ssh_remote base_control base_tunnel < <("$load" free-ports 7 | xargs)
token=bench-$RANDOM$RANDOM

cat >"$work/server.json" <<JSON
{"bindAddr":"127.0.0.1","bindPort":$control,"proxyBindAddr":"127.0.0.1",
 "auth":{"method":"token","token":"$token","additionalScopes":["HeartBeats","NewWorkConns"]},
 "transport":{"tls":{"force":true,"certFile":"$work/server.crt","keyFile":"$work/server.key"}},
 "log":{"to":"console","level":"warn"}}
JSON
cat >"$work/client.json" <<JSON
{"serverAddr":"127.0.0.1","serverPort":$control,"loginFailExit":false,"user":"bench",
 "auth":{"method":"token","token":"$token","additionalScopes":["HeartBeats","NewWorkConns"]},
 "transport":{"protocol":"tcp","poolCount":16,
   "tls":{"enable":true,"serverName":"relay.test","trustedCaFile":"$work/ca.crt"}},
 "log":{"to":"console","level":"warn"},
 "proxies":[{"name":"bench","type":"tcp","localIP":"127.0.0.1","localPort":$service,"remotePort":$tunnel}]}
JSON

# The baseline's documents: ours with its own ports.
sed -e "s/\"bindPort\":$control/\"bindPort\":$base_control/" "$work/server.json" >"$work/base-server.json"
sed -e "s/\"serverPort\":$control/\"serverPort\":$base_control/" -e "s/\"remotePort\":$tunnel/\"remotePort\":$base_tunnel/" \
  "$work/client.json" >"$work/base-client.json"

ssh_ready=false
if [[ -x /usr/sbin/sshd && $(id -u) == 0 ]]; then
  source "$root/bench/ssh_peer.sh"
  ssh_peer_files "$work" "$ssh_port"
  ssh_ready=true
fi

taskset -c "$load_cpus" "$load" serve "$service" & started
wait_port "$service"

# Everything that carries a forward on `cpus`, measured, then stopped.
run_on() {
  local cpus=$1 set=()
  taskset -c "$cpus" "$engine" forward-server "$work/server.json" 2>"$work/server.log" & started; set+=($!)
  local server_pid=$!
  wait_port "$control"
  taskset -c "$cpus" "$engine" forward-client "$work/client.json" 2>"$work/client.log" & started; set+=($!)
  local client_pid=$!
  wait_port "$tunnel"
  local targets=("direct=$service" "tavrin=$tunnel:$server_pid,$client_pid")
  if [[ -n ${BASELINE_ENGINE:-} ]]; then
    taskset -c "$cpus" "$BASELINE_ENGINE" forward-server "$work/base-server.json" 2>"$work/base-server.log" & started; set+=($!)
    local base_server=$!
    wait_port "$base_control"
    taskset -c "$cpus" "$BASELINE_ENGINE" forward-client "$work/base-client.json" 2>"$work/base-client.log" & started; set+=($!)
    local base_client=$!
    wait_port "$base_tunnel"
    targets+=("baseline=$base_tunnel:$base_server,$base_client")
  fi
  if $ssh_ready; then
    taskset -c "$cpus" /usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" & started; set+=($!)
    local sshd_pid=$!
    wait_port "$ssh_port"
    # shellcheck disable=SC2046
    taskset -c "$cpus" ssh $(ssh_forward_options "$work") -p "$ssh_port" \
      -R "127.0.0.1:$ssh_remote:127.0.0.1:$service" "$(id -un)@127.0.0.1" 2>"$work/ssh.log" & started; set+=($!)
    local ssh_pid=$!
    wait_port "$ssh_remote"
    targets+=("openssh-R=$ssh_remote:$sshd_pid,$ssh_pid")
  fi
  echo "peers on cores $cpus, service and load on $load_cpus"
  if [[ -n ${STUCK_COUNT:-} ]]; then
    for target in "${targets[@]:1}"; do
      local name=${target%%=*} rest=${target#*=}
      echo "$name, $STUCK_COUNT stuck readers (server, client):"
      taskset -c "$load_cpus" "$load" stuck "${rest%%:*}" "$STUCK_COUNT" "${rest#*:}" || true
    done
  else
    taskset -c "$load_cpus" "$load" compare --mib "${MIB:-512}" --rounds "${ROUNDS:-3}" --connections "${CONNECTIONS:-200}" \
      --gap-ms "${GAP_MS:-20}" --burst "${BURST:-4000}" --idle "${IDLE:-200}" --exchanges "${EXCHANGES:-200}" \
      --versus openssh-R "${targets[@]}" || true
  fi
  for pid in "${set[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${set[@]}"; do wait "$pid" 2>/dev/null || true; done
}

echo "$(nproc) cores; $(openssl version); $(ssh -V 2>&1)"
if [[ -n ${STUCK:-} ]]; then
  for STUCK_COUNT in $STUCK; do run_on "${PEER_CPUS_WIDE:-0-3}"; done
else
  run_on "${PEER_CPUS_WIDE:-0-3}"
  run_on "${PEER_CPUS_NARROW:-0-1}"
fi
