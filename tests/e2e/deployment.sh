# A deployment on the hosts of hosts.sh, made as an operator makes one (sourced after hosts.sh):
# a certificate for the proxy's name, `tavrin-relay pair` with the relay host's public address,
# relay/ copied to the relay host's folder, connector/ to the home host's, app.json to the app's;
# then `serve` on each side and their managers driven through the API by manager.py.
#
# Needs: programs_dir (the build folder holding cmd/), hosts_work. Sets relay_dir, connector_dir,
# app_file, relay_pid, connector_pid.

readonly proxy_name=relay.e2e.test
readonly relay_manager=http://127.0.0.1:9081
readonly connector_manager=http://127.0.0.1:9080
e2e_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

relay_program() { echo "$programs_dir/cmd/tavrin-relay/tavrin-relay"; }
connector_program() { echo "$programs_dir/cmd/tavrin-connector/tavrin-connector"; }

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
  "$(relay_program)" pair --host "$relay_public" --tls-name "$proxy_name" \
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

# Each side's serve, ready once its manager listens. RELAY_PIN and HOME_PIN, when set, are a command
# put before the program (the benchmark's `taskset -c CPUS`).
start_relay() {
  start_in relay relay ${RELAY_PIN:-} "$(relay_program)" serve --config-dir "$relay_dir"
  relay_pid=$started_pid
  wait_listen relay 9081
}
start_connector() {
  start_in home connector ${HOME_PIN:-} "$(connector_program)" serve --config-dir "$connector_dir"
  connector_pid=$started_pid
  wait_listen home 9080
}

relay_api() { run_in relay python3 "$e2e_dir/manager.py" "$relay_manager" "$relay_dir" "$@"; }
connector_api() { run_in home python3 "$e2e_dir/manager.py" "$connector_manager" "$connector_dir" "$@"; }

# The paired relay as it is, and the connector's example service pointed at the home service at
# ADDRESS and PORT.
apply_both() {
  local address=$1 port=$2
  relay_api apply >"$hosts_work/relay-apply.json" &&
    connector_api set "frpc.proxies.0.localIP=\"$address\"" "frpc.proxies.0.localPort=$port" \
      >"$hosts_work/connector-apply.json"
}
