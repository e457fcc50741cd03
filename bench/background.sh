# The background processes of a benchmark script (sourced): a work folder, and at the script's end
# every process it recorded is ended by pid and the folder removed.
#   started   records the process started last ($!)
work=$(mktemp -d)
pids=()
background_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap background_cleanup EXIT
started() { pids+=("$!"); }
