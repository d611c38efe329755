#!/bin/bash
# calbench starts its threads and its main window on a display; closing the
# main window ends the program with status 0.
set -euo pipefail
calbench=$1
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

wid=$(timeout 30 xdotool search --sync --onlyvisible --pid $pid --name '^Brindlemark Quillon E-meter calibration control$' | head -1)
[ -n "$wid" ] || { echo "main window did not appear"; exit 1; }
grep -qx "Starting" "$run/cal-log.txt"

xdotool mousemove --window "$wid" 300 200 key Escape
status=0
wait $pid || status=$?
[ $status -eq 0 ] || { echo "calbench exited with $status"; cat "$scratch/err"; exit 1; }
echo "main window shown and closed"
