#!/usr/bin/env bash
# Before/after comparison of the proxy, manager and frontend benchmarks: two release builds (each
# with its own benchmark programs, from its own source tree) take turns, ROUNDS rounds, the side
# that goes first alternating, each run holding LOCK only while it runs.
#   bench/compare/run.sh BEFORE_BUILD AFTER_BUILD OUT_DIR
# Every run's output lands in OUT_DIR/<bench>-<before|after>-<round>.txt.
# CPUs: proxy_bench and frontend_bench pin from CPU 0 on; cpu_remap.c (preloaded) moves what they
# ask for onto CPUS: the proxy engines on its first two and the load on the other four; the
# frontend's servers, clients and load on two each, in that order; the manager's server on the
# first two, wrk and its load client on the other four.
# ROUNDS (3), FIRST_ROUND (1; a later one adds rounds to a folder), BENCHES ("proxy manager
# frontend"), PROXY_ARGS, FRONTEND_ARGS and SECONDS_PER_RUN (manager, 10) adjust the run; CPUS
# names the six CPUs used, "a,b,c,d,e,f" (default 9,10,11,12,13,14).
# bench/compare/summary.py OUT_DIR prints the figures' ranges before and after.
set -euo pipefail

before=$(cd "$1" && pwd) after=$(cd "$2" && pwd) out=$3
mkdir -p "$out"
rounds=${ROUNDS:-3}
first=${FIRST_ROUND:-1}
benches=${BENCHES:-proxy manager frontend}
lock=${LOCK:-/tmp/tavrin-bench.lock}
IFS=, read -r c0 c1 c2 c3 c4 c5 <<<"${CPUS:-9,10,11,12,13,14}"
export SECONDS_PER_RUN=${SECONDS_PER_RUN:-10}

shim=$(mktemp -d)/cpu_remap.so
trap 'rm -rf "$(dirname "$shim")"' EXIT
cc -O2 -shared -fPIC -o "$shim" "$(dirname "$0")/cpu_remap.c" -ldl

source_of() { sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt"; }

# One benchmark on one build, its output in $out.
run_one() {
  local bench=$1 side=$2 round=$3 build
  build=$([[ $side == before ]] && echo "$before" || echo "$after")
  local file="$out/$bench-$side-$round.txt"
  echo "$(date -u +%T) $bench $side round $round" >&2
  case $bench in
    proxy)  # engines asked for on CPUs 0-1, load on 2-5
      flock "$lock" env LD_PRELOAD="$shim" TAVRIN_CPU_MAP="$c0,$c1,$c2,$c3,$c4,$c5" \
        "$build/bench/proxy/proxy_bench" --cores=2 --load-cpus=2-5 ${PROXY_ARGS:-} >"$file" 2>&1 ;;
    frontend)  # it splits CPUs 0-14 as servers 0-3, clients 4-7, load 8-14
      flock "$lock" env LD_PRELOAD="$shim" \
        TAVRIN_CPU_MAP="$c0,$c1,$c0,$c1,$c2,$c3,$c2,$c3,$c4,$c5,$c4,$c5,$c4,$c5,$c4" \
        "$build/bench/frontend/frontend_bench" ${FRONTEND_ARGS:-} >"$file" 2>&1 ;;
    manager)
      flock "$lock" env SERVER_CORES="$c0,$c1" LOAD_CORES="$c2,$c3,$c4,$c5" \
        "$(source_of "$build")/bench/manager/run.sh" "$build" >"$file" 2>&1 ;;
  esac
}

for ((round = first; round < first + rounds; round++)); do
  sides=(before after)
  ((round % 2)) || sides=(after before)
  for bench in $benches; do
    for side in "${sides[@]}"; do run_one "$bench" "$side" "$round"; done
  done
done
