# Three hosts in network namespaces of this run, for the end-to-end test and its benchmark (sourced):
#   relay  the public machine: 10.77.0.1 on its loopback, reached by the others through their links
#   home   the home machine: 10.77.2.2, linked to the relay (10.77.2.1); the home service runs here
#   app    the app user's machine: 10.77.1.2, linked to the relay (10.77.1.1)
# The relay does not route between its links, so the app cannot reach the home host except through
# the relay's own services. Namespace names carry this shell's pid, so runs side by side do not meet;
# the links are made inside the namespaces and vanish with them. Every process started with
# `start_in` is ended by its pid in `hosts_cleanup`, before the namespaces are removed.
#
# After sourcing: hosts_make WORK_DIR, then start_in HOST NAME COMMAND... (sets started_pid; output
# in WORK_DIR/NAME.log), run_in HOST COMMAND..., stop_pid PID [SECONDS [SIGNAL]], hosts_cleanup (on EXIT).

readonly relay_public=10.77.0.1
readonly relay_app_side=10.77.1.1
readonly app_address=10.77.1.2
readonly relay_home_side=10.77.2.1
readonly home_address=10.77.2.2

hosts_prefix="tvn-e2e-$$"
hosts_work=""
hosts_made=()
hosts_pids=()

ns_of() { echo "$hosts_prefix-$1"; }

# Whether this process may make network namespaces at all.
hosts_possible() {
  [[ $(id -u) == 0 ]] || return 1
  local probe="$hosts_prefix-probe"
  ip netns add "$probe" 2>/dev/null || return 1
  ip netns del "$probe"
}

hosts_make() {
  hosts_work=$1
  local host
  for host in relay home app; do
    ip netns add "$(ns_of "$host")"
    hosts_made+=("$(ns_of "$host")")
    ip -n "$(ns_of "$host")" link set lo up
  done
  ip -n "$(ns_of relay)" addr add "$relay_public/32" dev lo
  hosts_link app "$app_address" "$relay_app_side"
  hosts_link home "$home_address" "$relay_home_side"
}

# A link between HOST (at ADDRESS) and the relay (at RELAY_SIDE), and HOST's route to the relay.
hosts_link() {
  local host=$1 address=$2 relay_side=$3
  ip -n "$(ns_of relay)" link add "to-$host" type veth peer name uplink netns "$(ns_of "$host")"
  ip -n "$(ns_of relay)" addr add "$relay_side/24" dev "to-$host"
  ip -n "$(ns_of "$host")" addr add "$address/24" dev uplink
  ip -n "$(ns_of relay)" link set "to-$host" up
  ip -n "$(ns_of "$host")" link set uplink up
  ip -n "$(ns_of "$host")" route add "$relay_public/32" via "$relay_side"
}

run_in() {
  local host=$1
  shift
  ip netns exec "$(ns_of "$host")" "$@"
}

# `ip netns exec` replaces itself with the command, so $! is the command's own pid.
start_in() {
  local host=$1 name=$2
  shift 2
  ip netns exec "$(ns_of "$host")" "$@" >"$hosts_work/$name.log" 2>&1 &
  started_pid=$!
  hosts_pids+=("$started_pid")
}

# SIGNAL (default TERM), then up to SECONDS (default 5) for it to end; SIGKILL after that. Fails
# when it had to be killed; its exit status is left in stopped_status.
stop_pid() {
  local pid=$1 limit=${2:-5} signal=${3:-TERM} i
  stopped_status=""
  if ! kill -"$signal" "$pid" 2>/dev/null; then  # ended already; the shell keeps its status
    wait "$pid" 2>/dev/null
    stopped_status=$?
    return 0
  fi
  for ((i = 0; i < limit * 20; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" 2>/dev/null
      stopped_status=$?
      return 0
    fi
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 1
}

# Whether anything listens for TCP in HOST's namespace (all of its processes are this run's).
listeners_in() { run_in "$1" ss -Htln; }

# Until HOST has a TCP listener on PORT, at most SECONDS (default 15).
wait_listen() {
  local host=$1 port=$2 limit=${3:-15} i
  for ((i = 0; i < limit * 10; i++)); do
    run_in "$host" ss -Htln "sport = :$port" | grep -q . && return 0
    sleep 0.1
  done
  return 1
}

hosts_cleanup() {
  local pid ns
  for pid in "${hosts_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${hosts_pids[@]}"; do stop_pid "$pid" 3 || true; done
  for ns in "${hosts_made[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  hosts_pids=()
  hosts_made=()
}
