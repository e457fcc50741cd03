#!/usr/bin/env bash
# The whole product on three hosts of its own (network namespaces, see hosts.sh): a deployment made
# with `pair`, both sides served and applied through their managers, and v2ray, configured from
# app.json as a phone app is, fetching a file from the home service through the relay.
#   path_test.sh BUILD_DIR CASE[,CASE...]
# Cases: fetch-and-isolation, recovery, broken-certificate, password-and-edit; several run one after
# the other on one deployment. Every run ends by stopping both sides with their stop signal (see
# deployment.sh, which also says how one side runs the Windows build under wine). Exit status 0
# passed, 1 failed, 77 skipped (no namespaces can be made here).
set -uo pipefail

programs_dir=$1
test_cases=$2
source "$(dirname "$0")/hosts.sh"
source "$(dirname "$0")/deployment.sh"

if ! hosts_possible; then
  # Without namespaces the three hosts would share one loopback and the fixed ports of a paired
  # deployment; the same path on loopback is covered in-process by the runtime's side-pair tests.
  echo "SKIP: network namespaces cannot be made here (needs root and ip netns); the end-to-end path is not run"
  exit 77
fi

readonly service_port=8096  # the home service, as paired
readonly remote_port=18096  # its remote port on the relay, as paired
readonly control_port=7000  # the relay's forwarding server
readonly home_socks=1080    # the connector's SOCKS entry
readonly app_socks=10808    # the app's v2ray
readonly stranger_socks=10809

work=$(mktemp -d)
trap 'hosts_cleanup; rm -rf "$work"' EXIT
failures=0
fail() {
  echo "not ok - $*"
  failures=$((failures + 1))
}
pass() { echo "ok - $*"; }
not() { ! "$@"; }
# check DESCRIPTION COMMAND...: one reported step.
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
# What a failed run leaves to read: the logs of every process.
show_logs() {
  local log
  for log in "$work"/*.log; do
    echo "--- $(basename "$log")"
    tail -n 30 "$log"
  done
}
abort() {
  fail "$*"
  show_logs
  exit 1
}

# A file through the SOCKS entry on the app host at SOCKS_PORT, to the remote port on the relay's
# loopback; true when it arrived whole and equal to the home service's copy.
fetch_via() {
  local socks_port=$1 out="$work/app-host/fetched"
  rm -f "$out"
  run_in app curl -sf --max-time 10 -x "socks5://127.0.0.1:$socks_port" -o "$out" \
    "http://127.0.0.1:$remote_port/blob" 2>/dev/null && cmp -s "$out" "$work/home-host/media/blob"
}
# As fetch_via on the app's own client, retried for up to SECONDS; prints how long it took.
fetch_within() {
  local limit=$1 start=$SECONDS
  while ((SECONDS - start < limit)); do
    if fetch_via "$app_socks"; then
      echo "  (path works after $((SECONDS - start)) s)"
      return 0
    fi
    sleep 0.5
  done
  return 1
}
# Whether a TLS server finishes a handshake through the SOCKS entry at HOST:SOCKS_PORT to PORT on
# the relay's loopback (the handshake time stays zero when it never completes).
tls_reachable() {
  local host=$1 socks_port=$2 port=$3 took
  took=$(run_in "$host" curl -sk --max-time 5 -o /dev/null -w '%{time_appconnect}' \
    -x "socks5://127.0.0.1:$socks_port" "https://127.0.0.1:$port/" 2>/dev/null)
  [[ -n $took && $took != 0.000000 ]]
}
# Whether any byte at all comes back from the remote port through HOST:SOCKS_PORT.
gets_nothing() {
  local host=$1 socks_port=$2 got
  got=$(run_in "$host" curl -s --max-time 5 -o /dev/null -w '%{size_download}' \
    -x "socks5://127.0.0.1:$socks_port" "http://127.0.0.1:$remote_port/blob" 2>/dev/null)
  [[ ${got:-0} == 0 ]]
}
json_field() {  # FILE PYTHON-EXPRESSION-ON-a
  python3 -c 'import json,sys; a=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$1" "$2"
}

start_home_service() {
  start_in home home-service python3 -m http.server "$service_port" --bind "$home_address" \
    --directory "$work/home-host/media"
  home_service_pid=$started_pid
  wait_listen home "$service_port"
}
start_app_client() {  # SOCKS_PORT [USER_ID]
  local config
  config=$(python3 "$e2e_dir/app_client.py" "$app_file" "$work/app-host" socks "$@") || return 1
  start_in app "v2ray-$1" v2ray -config "$config"
  wait_listen app "$1"
}

# Both sides stop on SIGTERM within 5 seconds, with exit status 0, and nothing of theirs listens
# afterwards (the home service goes first: every other listener in these hosts is theirs).
stop_both_and_check() {
  stop_pid "$home_service_pid"
  kill -"$relay_stop" "$relay_pid"
  kill -"$connector_stop" "$connector_pid"
  local start=$SECONDS
  check "the relay ends within 5 s of SIG$relay_stop" stop_pid "$relay_pid" 5 "$relay_stop"
  check "the relay's exit status is 0 (got $stopped_status)" test "$stopped_status" = 0
  check "the connector ends within 5 s of SIG$connector_stop" stop_pid "$connector_pid" 5 "$connector_stop"
  check "the connector's exit status is 0 (got $stopped_status)" test "$stopped_status" = 0
  echo "  (both ended after $((SECONDS - start)) s)"
  check "nothing listens on the relay host afterwards" test -z "$(listeners_in relay)"
  check "nothing listens on the home host afterwards" test -z "$(listeners_in home)"
  check "the relay's log shows no sanitizer report" not grep -q "Sanitizer" "$work/relay.log"
  check "the connector's log shows no sanitizer report" not grep -q "Sanitizer" "$work/connector.log"
}

# Hosts, the deployment, both sides served and applied, the app's client fetching through them.
hosts_make "$work"
deploy || abort "pair"
mkdir -p "$work/home-host/media"
head -c $((4 << 20)) /dev/urandom >"$work/home-host/media/blob"
start_home_service || abort "the home service listens"
start_relay || abort "tavrin-relay serve listens on its manager port"
start_connector || abort "tavrin-connector serve listens on its manager port"
apply_both "$home_address" "$service_port" || abort "both sides applied through their managers"
pass "both sides signed in, saved and applied through their managers"
start_app_client "$app_socks" || abort "the app's v2ray starts"
fetch_within 20 || abort "the app fetches the home file through the relay"
pass "v2ray on the app host fetched 4 MiB from the home service through the relay, bytes equal"

for test_case in ${test_cases//,/ }; do
  case $test_case in
  fetch-and-isolation)
    check "the app host cannot reach the home service directly" \
      not run_in app curl -s --max-time 3 -o /dev/null "http://$home_address:$service_port/blob"
    check "the home user reaches the forwarding server's control port" tls_reachable home "$home_socks" "$control_port"
    check "the app user cannot reach the forwarding server's control port" \
      not tls_reachable app "$app_socks" "$control_port"
    check "the home user cannot reach the remote port" gets_nothing home "$home_socks"
    start_app_client "$stranger_socks" "$(cat /proc/sys/kernel/random/uuid)" || abort "a stranger's v2ray starts"
    check "a client with an unknown id gets nothing" gets_nothing app "$stranger_socks"
    check "the app's own client still fetches" fetch_via "$app_socks"
    ;;
  recovery)
    check "the relay ends within 5 s of SIG$relay_stop" stop_pid "$relay_pid" 5 "$relay_stop"
    check "the path is down while the relay is" not fetch_via "$app_socks"
    start_relay || abort "the relay serves again"
    # The connector's backoff doubles from 1 s; the relay is back within a few of its steps.
    check "the connector reconnects by itself and the path works again" fetch_within 40
    check "the relay started its applied revision by itself" grep -q "Started components for applied revision 1." \
      "$work/relay.log"
    stop_pid "$home_service_pid"
    check "no file while the home service is down" gets_nothing app "$app_socks"
    start_home_service || abort "the home service listens again"
    check "new connections reach the home service once it is back" fetch_within 30
    ;;
  broken-certificate)
    mkdir -p "$work/operator/other"
    make_certificate "$work/operator/other" "$proxy_name"  # the right name, another key
    relay_api use-certificate "$work/operator/other/$proxy_name.crt" >"$work/broken-apply.json"
    check "the apply with a certificate that does not fit the key is refused with applyFailed" \
      test "$(json_field "$work/broken-apply.json" 'a["status"], a["body"]["error"]')" = "(409, 'applyFailed')"
    relay_api status >"$work/status.json" || fail "the relay's status answers"
    check "the run state keeps revision 1 and names the failed revision 2" \
      test "$(json_field "$work/status.json" \
        'a["body"]["appliedRevision"], a["body"]["failedRevision"], a["body"]["error"], a["body"]["components"]')" \
      = "(1, 2, 'applyFailed', {'frps': 'active', 'sing-box': 'active'})"
    check "the path keeps working on the last good revision" fetch_via "$app_socks"
    ;;
  password-and-edit)
    # The administrator's own password replaces the bootstrap token; an edit saved and applied with
    # it restarts the relay's engines, and the connector finds its way back by itself.
    relay_api password "correct horse battery staple" >"$work/password.json" ||
      abort "the relay takes an administrator password and signs in with it"
    pass "the relay takes an administrator password and signs in with it"
    relay_password="correct horse battery staple"
    relay_api set "log.level=\"error\"" >"$work/edit-apply.json"
    check "an edit saved and applied with the password is revision 2" \
      test "$(json_field "$work/edit-apply.json" 'a["status"], a["body"]["appliedRevision"]')" = "(200, 2)"
    check "the path works again on the edited revision" fetch_within 30
    relay_api status >"$work/status.json" || fail "the relay's status answers"
    check "both of the relay's components are active on revision 2" \
      test "$(json_field "$work/status.json" 'a["body"]["appliedRevision"], a["body"]["components"]')" \
      = "(2, {'frps': 'active', 'sing-box': 'active'})"
    ;;
  *)
    abort "unknown case $test_case"
    ;;
  esac
done

stop_both_and_check
if ((failures)); then
  show_logs
  echo "$test_cases: $failures check(s) failed"
  exit 1
fi
echo "$test_cases: passed"
