#!/usr/bin/env bash
# The end-to-end benchmark: the whole path an app user takes to a home service, on the three
# namespace hosts of tests/e2e/hosts.sh, measured side by side in one run by e2e_load:
#   direct       the load tool on the home host, straight to the service on its loopback
#   tavrin       app v2ray -> VLESS/TLS -> tavrin-relay :443 -> remote port 18096 -> forwarding tunnel
#                (inside VLESS from tavrin-connector's SOCKS entry) -> tavrin-connector -> service
#   v2ray+ssh-R  app v2ray -> VLESS/TLS -> v2ray server :8443 -> remote port 18097 -> ssh -R tunnel
#                (ssh at home through a home v2ray's VLESS to the relay's sshd) -> ssh -> service
#   tavrin mux, v2ray+ssh mux   the same two paths with the app's mux switch on (8 streams a
#                connection, v2ray's default): the app keeps its TLS connections and opens streams in them
# The deployment is made as in the end-to-end test (pair, serve, apply through the managers). The
# app's v2ray is the same program in both paths and runs with the load; each side's processes run
# on that side's CPUs, the same for ours and the peer's.
#   bench/e2e/run.sh [BUILD_DIR]     (default build/release, as `make bench` leaves it; root)
# Both kinds of short connection are measured: against a service that answers and closes and one
# that answers and waits for the client to close (as a keep-alive server does).
# Environment: MIB (256 each way per round), ROUNDS (3), CONNECTIONS (1000), WORKERS (16),
#   ONE_AT_A_TIME (200), GAP_MS (20), OPEN (500); RELAY_CPUS, HOME_CPUS, LOAD_CPUS (see below);
#   KEEP_LOGS (a folder that keeps the run's logs); APP_CLOSE_DELAYS (see prompt_close).
# Installs Debian's openssh-server when sshd is missing.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
programs_dir=$(cd "${1:-$root/build/release}" && pwd)
load=$programs_dir/bench/e2e/e2e_load
for program in "$load" "$programs_dir/cmd/tavrin-relay/tavrin-relay" "$programs_dir/cmd/tavrin-connector/tavrin-connector"; do
  [[ -x $program ]] || { echo "missing $program: run make bench first" >&2; exit 1; }
done
source "$root/tests/e2e/hosts.sh"
source "$root/tests/e2e/deployment.sh"
hosts_possible || { echo "the benchmark needs root to make network namespaces" >&2; exit 1; }
if [[ ! -x /usr/sbin/sshd ]]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends openssh-server >/dev/null
fi

# Each side on CPUs of its own, the load (its service, the app's v2ray) on the rest.
cpus=$(nproc)
if ((cpus >= 8)); then
  defaults=(0-1 2-3 "4-$((cpus - 1))")
elif ((cpus >= 3)); then
  defaults=(0 1 "2-$((cpus - 1))")
else
  defaults=(0 0 1)
fi
relay_cpus=${RELAY_CPUS:-${defaults[0]}}
home_cpus=${HOME_CPUS:-${defaults[1]}}
load_cpus=${LOAD_CPUS:-${defaults[2]}}
RELAY_PIN="taskset -c $relay_cpus"
HOME_PIN="taskset -c $home_cpus"

work=$(mktemp -d)
trap 'hosts_cleanup; [[ -n ${KEEP_LOGS:-} ]] && cp "$work"/*.log "$KEEP_LOGS"/ 2>/dev/null; rm -rf "$work"' EXIT
readonly service_port=8096 ours_entry=20001 peer_entry=20002 ours_mux_entry=20003 peer_mux_entry=20004
readonly peer_proxy=8443 peer_remote=18097
readonly sshd_port=2222 home_ssh_entry=2200

# Ours: the paired deployment, the connector's service on the home host's loopback.
hosts_make "$work"
deploy
start_relay
start_connector
apply_both 127.0.0.1 "$service_port" || { cat "$work"/*-apply.json; exit 1; }

# Every v2ray of both paths passes a close on at once: with its defaults (uplinkOnly 2 s,
# downlinkOnly 5 s) a connection whose service closed stays open seconds longer for its client.
# Only the inbounds' level gets 0 s, though: an outbound with uplinkOnly 0 ends its session the
# moment the server's side ends, before it closes its pipe to the inbound, and the interrupted pipe
# drops what is still in it (now and then a short connection got a close and no answer). The
# outbounds keep v2ray's defaults at a level of their own; the inbound, which writes all it got
# before its own 0 s runs out, still ends the session at once.
prompt_close() {  # CONFIG
  python3 - "$1" <<'PY'
import json, sys
config = json.load(open(sys.argv[1]))
inbound_level, outbound_level = 0, 1
config["policy"] = {"levels": {str(inbound_level): {"uplinkOnly": 0, "downlinkOnly": 0}, str(outbound_level): {}}}
for outbound in config["outbounds"]:
    settings = outbound.setdefault("settings", {})
    if outbound["protocol"] == "freedom":
        settings["userLevel"] = outbound_level
    for server in settings.get("vnext", []):
        for user in server["users"]:
            user["level"] = outbound_level
json.dump(config, open(sys.argv[1], "w"))
PY
}

# The app's multiplexing switch on, as a phone app's settings offer it.
mux_on() {  # CONFIG
  python3 - "$1" <<'PY'
import json, sys
config = json.load(open(sys.argv[1]))
for outbound in config["outbounds"]:
    if outbound["protocol"] == "vless":
        outbound["mux"] = {"enabled": True, "concurrency": 8}
json.dump(config, open(sys.argv[1], "w"))
PY
}

# The peers' path with the same certificate, the app's id from app.json and an id for home.
home_id=$(cat /proc/sys/kernel/random/uuid)
app_id=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["outbound"]["uuid"])' "$app_file")
cat >"$work/v2ray-relay.json" <<JSON
{"log":{"loglevel":"warning","access":"none"},
 "inbounds":[{"protocol":"vless","listen":"0.0.0.0","port":$peer_proxy,
   "settings":{"clients":[{"id":"$app_id"},{"id":"$home_id"}],"decryption":"none"},
   "streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"certificates":[
     {"certificateFile":"$work/operator/$proxy_name.crt","keyFile":"$work/operator/$proxy_name.key"}]}}}],
 "outbounds":[{"protocol":"freedom"}]}
JSON
prompt_close "$work/v2ray-relay.json"
start_in relay v2ray-relay $RELAY_PIN v2ray -config "$work/v2ray-relay.json"
v2ray_relay_pid=$started_pid

source "$root/bench/ssh_peer.sh"
ssh_peer_files "$work" "$sshd_port"
start_in relay sshd $RELAY_PIN /usr/sbin/sshd -D -e -f "$work/sshd_config"
sshd_pid=$started_pid
wait_listen relay "$peer_proxy"
wait_listen relay "$sshd_port"

# The app's and home's views of the peer relay: app.json with the peer's port (and home's id).
peer_client() {  # NAME USER_ID
  python3 - "$app_file" "$work/$1.json" "$peer_proxy" "$2" <<'PY'
import json, sys
app = json.load(open(sys.argv[1]))
app["outbound"]["server_port"] = int(sys.argv[3])
app["outbound"]["uuid"] = sys.argv[4]
json.dump(app, open(sys.argv[2], "w"))
PY
}
peer_client peer-app "$app_id"
peer_client peer-home "$home_id"
home_config=$(python3 "$e2e_dir/app_client.py" "$work/peer-home.json" "$work" forward "$home_ssh_entry" "$sshd_port")
prompt_close "$home_config"
start_in home v2ray-home $HOME_PIN v2ray -config "$home_config"
v2ray_home_pid=$started_pid
wait_listen home "$home_ssh_entry"
# shellcheck disable=SC2046
start_in home ssh $HOME_PIN ssh $(ssh_forward_options "$work") -p "$home_ssh_entry" \
  -R "127.0.0.1:$peer_remote:127.0.0.1:$service_port" root@127.0.0.1
ssh_pid=$started_pid
wait_listen relay "$peer_remote" || { cat "$work/ssh.log" "$work/sshd.log"; exit 1; }

# The app's v2ray, one entry per path, with the load.
mkdir -p "$work/app"
ours_config=$(python3 "$e2e_dir/app_client.py" "$app_file" "$work/app" forward "$ours_entry" 18096)
peer_config=$(python3 "$e2e_dir/app_client.py" "$work/peer-app.json" "$work/app" forward "$peer_entry" "$peer_remote")
# APP_CLOSE_DELAYS=default leaves the app's own v2ray (mux off) at v2ray's default close delays, as
# an app user's is: each closed connection then stays open on the relay for about 2 s more.
if [[ ${APP_CLOSE_DELAYS:-} != default ]]; then
  prompt_close "$ours_config"
  prompt_close "$peer_config"
fi
start_in app v2ray-app-ours taskset -c "$load_cpus" v2ray -config "$ours_config"
app_ours_pid=$started_pid
start_in app v2ray-app-peer taskset -c "$load_cpus" v2ray -config "$peer_config"
app_peer_pid=$started_pid
ours_mux_config=$(python3 "$e2e_dir/app_client.py" "$app_file" "$work/app" forward "$ours_mux_entry" 18096)
peer_mux_config=$(python3 "$e2e_dir/app_client.py" "$work/peer-app.json" "$work/app" forward "$peer_mux_entry" "$peer_remote")
for config in "$ours_mux_config" "$peer_mux_config"; do
  prompt_close "$config"
  mux_on "$config"
done
start_in app v2ray-app-ours-mux taskset -c "$load_cpus" v2ray -config "$ours_mux_config"
app_ours_mux_pid=$started_pid
start_in app v2ray-app-peer-mux taskset -c "$load_cpus" v2ray -config "$peer_mux_config"
app_peer_mux_pid=$started_pid
for entry in "$ours_entry" "$peer_entry" "$ours_mux_entry" "$peer_mux_entry"; do wait_listen app "$entry"; done

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "relay side on CPUs $relay_cpus, home side on CPUs $home_cpus, load (service, app v2ray, e2e_load) on CPUs $load_cpus"
echo "peers: $(v2ray -version | head -n 1 | cut -d' ' -f1-2); $(ssh -V 2>&1)"
taskset -c "$load_cpus" "$load" --home-ns "$(ns_of home)" --service-port "$service_port" \
  --mib "${MIB:-256}" --rounds "${ROUNDS:-3}" --connections "${CONNECTIONS:-1000}" --workers "${WORKERS:-16}" \
  --one-at-a-time "${ONE_AT_A_TIME:-200}" --gap-ms "${GAP_MS:-20}" --open "${OPEN:-500}" --versus v2ray+ssh-R \
  "direct=$(ns_of home):$service_port" \
  "tavrin=$(ns_of app):$ours_entry:$relay_pid:$connector_pid:$app_ours_pid" \
  "v2ray+ssh-R=$(ns_of app):$peer_entry:$v2ray_relay_pid,$sshd_pid:$v2ray_home_pid,$ssh_pid:$app_peer_pid" \
  "tavrin mux=$(ns_of app):$ours_mux_entry:$relay_pid:$connector_pid:$app_ours_mux_pid" \
  "v2ray+ssh mux=$(ns_of app):$peer_mux_entry:$v2ray_relay_pid,$sshd_pid:$v2ray_home_pid,$ssh_pid:$app_peer_mux_pid"
