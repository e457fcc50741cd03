# A deployment on the hosts of hosts.sh, made as an operator makes one (sourced after hosts.sh):
# a certificate for the proxy's name, `tavrin-relay pair` with the relay host's public address,
# relay/ copied to the relay host's folder, connector/ to the home host's, app.json to the app's;
# then `serve` on each side and their managers driven through the API by manager.py.
#
# Needs: programs_dir (the build folder holding cmd/), hosts_work. Sets relay_dir, connector_dir,
# app_file, relay_pid, connector_pid, and relay_stop and connector_stop: the signal that asks each
# side to stop.
#
# WINDOWS_SIDE=relay or connector runs that side's program from the Windows build in WINDOWS_BUILD
# under wine (WINE_RUN, scripts/wine-run), pair included when it is the relay. Served, it has a wine
# prefix of its own in its host's folder, so that its sockets are made in its host's namespace; it
# stops on SIGINT, which wine turns into the console's Ctrl-C (SIGTERM would end it at once).

readonly proxy_name=relay.e2e.test
readonly relay_manager=http://127.0.0.1:9081
readonly connector_manager=http://127.0.0.1:9080
e2e_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

relay_stop=TERM
connector_stop=TERM
# The command that runs PROGRAM (relay or connector) for the operator, or served on HOST when given.
side_command() {
  local program=$1 host=${2:-}
  command=("$programs_dir/cmd/tavrin-$program/tavrin-$program")
  [[ ${WINDOWS_SIDE:-} == "$program" ]] || return 0
  command=("$WINE_RUN")
  [[ -z $host ]] || command+=(--own-prefix "$hosts_work/$host-host/wine")
  command+=("$WINDOWS_BUILD/cmd/tavrin-$program/tavrin-$program.exe")
}
[[ ${WINDOWS_SIDE:-} != relay ]] || relay_stop=INT
[[ ${WINDOWS_SIDE:-} != connector ]] || connector_stop=INT

# A self-signed EC certificate for NAME in FOLDER/NAME.crt and its key in FOLDER/NAME.key.
make_certificate() {
  local folder=$1 name=$2
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=$name" \
    -addext "subjectAltName=DNS:$name" -keyout "$folder/$name.key" -out "$folder/$name.crt" 2>/dev/null
}

deploy() {
  local work=$hosts_work
  mkdir -p "$work/operator" "$work/relay-host" "$work/home-host" "$work/app-host"
  make_certificate "$work/operator" "$proxy_name"
  local command
  side_command relay
  "${command[@]}" pair --host "$relay_public" --tls-name "$proxy_name" \
    --certificate "$work/operator/$proxy_name.crt" --key "$work/operator/$proxy_name.key" \
    --proxy-ca "$work/operator/$proxy_name.crt" --output "$work/operator/bundle" >"$work/pair.log" 2>&1 || {
    cat "$work/pair.log"
    return 1
  }
  cp -a "$work/operator/bundle/relay" "$work/relay-host/state"
  cp -a "$work/operator/bundle/connector" "$work/home-host/state"
  cp -a "$work/operator/bundle/app.json" "$work/app-host/app.json"
  relay_dir=$work/relay-host/state
  connector_dir=$work/home-host/state
  app_file=$work/app-host/app.json
}

# Each side's serve, ready once its manager listens (a program under wine in a new prefix takes a
# few seconds more). RELAY_PIN and HOME_PIN, when set, are a command put before the program (the
# benchmark's `taskset -c CPUS`).
start_relay() {
  local command
  side_command relay relay
  start_in relay relay ${RELAY_PIN:-} "${command[@]}" serve --config-dir "$relay_dir"
  relay_pid=$started_pid
  wait_listen relay 9081 40
}
start_connector() {
  local command
  side_command connector home
  start_in home connector ${HOME_PIN:-} "${command[@]}" serve --config-dir "$connector_dir"
  connector_pid=$started_pid
  wait_listen home 9080 40
}

# Calls to each side's manager; the relay's sign in with relay_password once that is set.
relay_api() {
  run_in relay python3 "$e2e_dir/manager.py" "$relay_manager" "$relay_dir" ${relay_password:+--password "$relay_password"} "$@"
}
connector_api() { run_in home python3 "$e2e_dir/manager.py" "$connector_manager" "$connector_dir" "$@"; }

# The paired relay as it is, and the connector's example service pointed at the home service at
# ADDRESS and PORT.
apply_both() {
  local address=$1 port=$2
  relay_api apply >"$hosts_work/relay-apply.json" &&
    connector_api set "frpc.proxies.0.localIP=\"$address\"" "frpc.proxies.0.localPort=$port" \
      >"$hosts_work/connector-apply.json"
}
