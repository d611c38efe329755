#!/bin/bash
# A run killed in the middle (SIGKILL, as a crash or a power cut would end
# it) on a bench whose results server cannot be reached: its results go to
# the local file, and that database opens, passes SQLite's integrity check, shows
# the run as not completed and holds every meter step the run log says was
# recorded before the kill; the report still reads it. calbench started
# again on the bench records the run as interrupted.
# Usage: killed-run.sh <calbench> <benchsim> <calbench-report>
set -euo pipefail
calbench=$1 benchsim=$2 report=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/xvfb.sh"
source "$here/../../scripts/bench-operator.sh"

run="$scratch/run"
meters=3
"$benchsim" --meters $meters --profile three --source pts3_3 --gain-error 8 --phase-error 0.5 --seed 11 \
  --baud 57600 --dir "$run" >"$scratch/benchsim.log" 2>&1 &
cleanup_pids+=($!)
wait_for 30 test -f "$run/calibration-config.xml" || { cat "$scratch/benchsim.log"; exit 1; }
# The bench is set up for a results server that is not there: the results
# are kept in the local file, and the operator is told so, without the
# password.
awk '/<\/calibration-config>/ { print "  <results database=\"postgresql://bench:not-this-one@/results?host=/nonexistent\"/>" }
     { print }' "$run/calibration-config.xml" >"$scratch/config.xml"
cp "$scratch/config.xml" "$run/calibration-config.xml"
(cd "$run" && exec "$calbench") >"$scratch/calbench.out" 2>&1 &
cal=$!
cleanup_pids+=($cal)
operator_start_generator "$run" || { tail -30 "$scratch/calbench.out"; exit 1; }
operator_start_calibration

# Killed while the fifth step (the first measurement at 60 degrees) runs,
# after every meter has recorded the fourth.
recorded() { [ "$(grep -c "^ *[0-9]*: Step 4 recorded" "$run/cal-log.txt")" -ge $meters ]; }
wait_for 600 recorded || { echo "the steps were not recorded"; tail -30 "$run/cal-log.txt"; exit 1; }
kill -KILL $cal
wait $cal 2>/dev/null || true

db="$run/calbench-results.sqlite"
failures=0
check() { echo "$1"; failures=$((failures + 1)); }
grep -q "^Results are kept in calbench-results.sqlite - the results database failed: postgresql://bench:\*\*\*@" \
  "$run/cal-log.txt" || check "the operator was not told where the results are: $(grep Results "$run/cal-log.txt")"
! grep -rq "not-this-one" "$run/cal-log.txt" "$scratch/calbench.out" || check "the password was shown"
[ "$(sqlite3 "$db" "PRAGMA integrity_check")" = ok ] || check "the database fails its integrity check"
[ "$(sqlite3 "$db" "SELECT count(*) FROM runs WHERE outcome = 'running' AND ended IS NULL")" = 1 ] ||
  check "the run is not shown as not completed: $(sqlite3 "$db" "SELECT * FROM runs")"
# Every step the log says was recorded (slot, step) is in the database.
logged=$(sed -n 's/^ *\([0-9]*\): Step \([0-9]*\) recorded$/\1|\2/p' "$run/cal-log.txt" | sort -u)
stored=$(sqlite3 "$db" "SELECT DISTINCT slot || '|' || step FROM meter_steps" | sort -u)
missing=$(comm -23 <(echo "$logged") <(echo "$stored"))
[ -z "$missing" ] || check "recorded in the log but not in the database (slot|step): $missing"
[ "$(echo "$logged" | grep -c .)" -ge $((4 * meters)) ] || check "fewer steps logged than waited for"
# The measurements of the steps recorded are there with them.
[ "$(sqlite3 "$db" "SELECT count(*) FROM points WHERE step = 4")" -ge $meters ] ||
  check "the points of step 4 are missing"

"$report" --database "$db" >"$scratch/list.txt" || check "the report cannot list the runs"
grep -q "not completed" "$scratch/list.txt" || check "the list does not show the run as not completed: $(cat "$scratch/list.txt")"
(cd "$scratch" && "$report" --database "$db" last >/dev/null) || check "the report cannot write the killed run"
grep -q "not completed" "$scratch"/calbench-run-*.html || check "the page does not show the run as not completed"

# calbench started again on the same bench records the run as interrupted,
# ended at its last recorded step.
(cd "$run" && exec "$calbench") >"$scratch/calbench-again.out" 2>&1 &
again=$!
cleanup_pids+=($again)
wait_for 60 grep -q "^Run 1 of this bench was interrupted - recorded as interrupted$" "$run/cal-log.txt" ||
  check "calbench started again did not record the run as interrupted: $(grep -i "run\|results" "$run/cal-log.txt" | head)"
kill $again
wait $again 2>/dev/null || true
[ "$(sqlite3 "$db" "SELECT count(*) FROM runs WHERE outcome = 'interrupted'
                   AND ended = (SELECT max(finished) FROM meter_steps)")" = 1 ] ||
  check "the run is not recorded as interrupted at its last step: $(sqlite3 "$db" "SELECT * FROM runs")"
"$report" --database "$db" >"$scratch/list-again.txt" || check "the report cannot list the runs again"
grep -q "interrupted" "$scratch/list-again.txt" || check "the list does not show the run interrupted: $(cat "$scratch/list-again.txt")"

[ $failures -eq 0 ] || exit 1
echo "killed after $(echo "$logged" | grep -c .) meter steps were recorded: all of them in a sound database, the run interrupted when calbench started again"
