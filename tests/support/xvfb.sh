# Sourced by GUI tests: starts a private X server on a free display, exports
# DISPLAY, and stops it (and anything registered in cleanup_pids) on exit.
# Commands in cleanup_commands run first (a server a test started, say).
cleanup_pids=()
cleanup_commands=()
scratch=$(mktemp -d "${TMPDIR:-/tmp}/calbench-gui-XXXXXX")
cleanup() {
  for command in "${cleanup_commands[@]}"; do eval "$command" || true; done
  for pid in "${cleanup_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${cleanup_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

mkfifo "$scratch/displayfd"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$scratch/displayfd" 2>"$scratch/xvfb.log" &
cleanup_pids+=($!)
read -r -t 20 display_number <"$scratch/displayfd" || { echo "Xvfb did not start"; cat "$scratch/xvfb.log"; exit 1; }
export DISPLAY=":$display_number"

# wait_for <seconds> <command...>: retries the command until it succeeds.
wait_for() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.2
  done
}
