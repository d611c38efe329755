#!/bin/bash
# Three alerts, two status messages and a prompt posted back to back by a
# worker all reach the operator, each once, with its own text and in order:
# the alerts first (modal, one after another), then the status window and
# the prompt; Enter in the prompt presses "Continue". A refused typed number
# says so through the same status window.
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

# alert_wider_than <width>: the untitled (alert) window, when it is wider
# than width, as "<window> <width>". The worker's alerts grow in length, so
# each one that shows its own text is wider than the one before.
alert_wider_than() {
  local w width
  for w in $(xdotool search --all --onlyvisible --pid $pid --name '^$'); do
    width=$(xdotool getwindowgeometry "$w" | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p')
    if [ -n "$width" ] && [ "$width" -gt "$1" ]; then
      echo "$w $width"
      return 0
    fi
  done
  return 1
}

# shown_at <text>: the line number at which the GUI reported that status
# text shown, on its standard error.
shown_at() {
  grep -nxF "Status shown: $1" "$scratch/err" | head -1 | cut -d: -f1
}
shown() { [ -n "$(shown_at "$1")" ]; }

for round in 1 2; do
  kill -USR1 $pid
  width=0
  for meter in 1 2 3; do
    wait_for 10 alert_wider_than $width ||
      { echo "round $round: alert $meter missing or repeating an earlier text"; exit 1; }
    read -r alert width < <(alert_wider_than $width)
    [ $round = 2 ] || shot "$alert" alert-$meter
    # While an alert is open the queued codes wait behind it.
    window_gone $pid 'Status' || { echo "round $round: status shown before alert $meter was answered"; exit 1; }
    keys "$alert" Return
  done
  status=$(find_window $pid 'Status')
  [ -n "$status" ] || { echo "round $round: the status message was lost"; exit 1; }
  prompt=$(find_window $pid 'Prompt')
  [ -n "$prompt" ] || { echo "round $round: the prompt was lost"; exit 1; }
  wait_for 10 shown "Status $round, posted last" || { echo "round $round: last status not shown"; exit 1; }
  first=$(shown_at "Status $round, posted right after the alerts")
  last=$(shown_at "Status $round, posted last")
  [ -n "$first" ] && [ "$first" -lt "$last" ] ||
    { echo "round $round: the status messages were not shown each with its text, in order"; exit 1; }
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
  window_gone $pid '' || { echo "round $round: an alert was shown more than once"; exit 1; }
done
[ "$(grep -c "Kicker is 0x41" "$scratch/err")" = 6 ] || { echo "alert codes not reported on standard error"; exit 1; }

# A typed number is checked when its field is left, not at every key: 21.5
# passes through an empty field on the way and is taken without a word;
# 1e12 is refused with a status message, shown and kept in the log.
typein "$main" 400 197 "21.5"
typein "$main" 400 197 "1e12"
status=$(find_window $pid 'Status')
[ -n "$status" ] || { echo "a refused room temperature did not show the status window"; exit 1; }
wait_for 10 log_has "Room temperature out of range: 1e12" || { echo "no message for a refused room temperature"; cat "$run/cal-log.txt"; exit 1; }
! grep -q "Room temperature is not a number" "$run/cal-log.txt" || { echo "the room temperature was checked at every key"; exit 1; }
wait_for 10 shown "Room temperature out of range: 1e12" || { echo "the refused temperature's status was not shown"; exit 1; }
[ "$(grep -cxF "Room temperature out of range: 1e12" "$run/cal-log.txt")" = 1 ] ||
  { echo "the refused temperature's status was not logged once"; exit 1; }
shot "$status" refused-temperature
keys "$status" Return

keys "$main" Escape
wait $pid
echo "three alerts, two status messages and a prompt shown in order, each with its text, twice; a typed number checked when its field is left"
