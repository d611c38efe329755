#!/bin/bash
# An alert, a status message and a prompt posted back to back by a worker
# all reach the operator, in order: the alert first (modal), then the status
# window and the prompt; Enter in the prompt presses "Continue".
set -euo pipefail
poster=$(realpath "$1")
here=$(dirname "$0")
source "$here/../support/xvfb.sh"
source "$here/gui-helpers.sh"

run="$scratch/run"
mkdir "$run"
(cd "$run" && exec "$poster") >"$scratch/out" 2>"$scratch/err" &
pid=$!
cleanup_pids+=($pid)
main=$(find_window $pid 'Brindlemark Quillon E-meter calibration control')
[ -n "$main" ] || { echo "main window did not appear"; exit 1; }

continued() {
  [ "$(grep -c 'Continue pressed' "$run/cal-log.txt")" = "$1" ]
}

for round in 1 2; do
  kill -USR1 $pid
  alert=$(find_window $pid '')
  [ -n "$alert" ] || { echo "round $round: no alert"; exit 1; }
  [ $round = 2 ] || shot "$alert" alert
  # While the alert is open the queued codes wait behind it.
  window_gone $pid 'Status' || { echo "round $round: status shown before the alert was answered"; exit 1; }
  keys "$alert" Return
  status=$(find_window $pid 'Status')
  [ -n "$status" ] || { echo "round $round: the status message was lost"; exit 1; }
  prompt=$(find_window $pid 'Prompt')
  [ -n "$prompt" ] || { echo "round $round: the prompt was lost"; exit 1; }
  wait_for 10 log_has "Status $round, posted right after the alert" || { echo "round $round: status not logged"; exit 1; }
  if [ $round = 1 ]; then
    shot "$status" status
    shot "$prompt" prompt
  fi
  keys "$status" Return
  wait_for 10 window_gone $pid 'Status' || { echo "round $round: Dismiss did not close the status"; exit 1; }
  keys "$prompt" Return
  wait_for 10 window_gone $pid 'Prompt' || { echo "round $round: Enter did not answer the prompt"; exit 1; }
  wait_for 10 continued $round ||
    { echo "round $round: Continue did not reach the worker"; exit 1; }
done
grep -q "Kicker is 0x41" "$scratch/err" || { echo "codes not reported on standard error"; exit 1; }
keys "$main" Escape
wait $pid
echo "alert, status and prompt all shown in order, twice"
