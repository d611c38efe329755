#!/bin/bash
# calbench starts its threads and its main window on a display; closing the
# main window ends the program with status 0.
set -euo pipefail
calbench=$(realpath "$1")
source "$(dirname "$0")/../support/xvfb.sh"

run="$scratch/run"
mkdir "$run"
cat >"$run/calibration-config.xml" <<'XML'
<?xml version="1.0"?>
<calibration-config>
  <meter position="1"><port name="/nonexistent/meter-1" speed="9600"/></meter>
  <test-pattern><step type="idle"/></test-pattern>
</calibration-config>
XML

(cd "$run" && exec "$calbench") >"$scratch/out" 2>"$scratch/err" &
pid=$!
cleanup_pids+=($pid)

wid=$(timeout 30 xdotool search --all --sync --onlyvisible --pid $pid --name '^Brindlemark Quillon E-meter calibration control$' | head -1)
[ -n "$wid" ] || { echo "main window did not appear"; exit 1; }
grep -qx "Starting" "$run/cal-log.txt"

# The meter's line cannot be opened: its thread says so in a modal alert
# (a window without a title), which takes the keyboard until dismissed.
alert=$(timeout 30 xdotool search --all --sync --onlyvisible --pid $pid --name '^$' | head -1)
[ -n "$alert" ] || { echo "the alert about the meter's port did not appear"; exit 1; }
xdotool mousemove --window "$alert" 10 10 key Return
wait_for 20 bash -c "! xdotool search --all --onlyvisible --pid $pid --name '^\$'"

xdotool mousemove --window "$wid" 300 200 key Escape
status=0
wait $pid || status=$?
[ $status -eq 0 ] || { echo "calbench exited with $status"; cat "$scratch/err"; exit 1; }
echo "main window shown and closed"
