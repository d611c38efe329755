#!/bin/bash
# Builds calbench and benchsim and calibrates a simulated batch: eight
# three-phase meters on a virtual PTS3.3 bench, in ./run. With a display the
# operator drives calbench (press "Start calibration"). Without one calbench
# runs on a private X server, presses "Start calibration" itself, waits for
# the run to complete and prints every meter's errors before and after, then
# calbench's own verification beside the truth, and writes the run's report.
# Options after the command go to benchsim (for example --source pts3_3c,
# or --source star-a for single-phase meters on a Star source).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target calbench benchsim calbench-report >/dev/null

top=$PWD
run=${CALBENCH_RUN_DIR:-$top/run}
rm -rf "$run"
mkdir -p "$run"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# wait_for <seconds> <command...>
wait_for() {
  local end=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.5
  done
}

# Three-phase meters, unless the source is a single-phase one: then
# benchsim's default, single-phase meters.
profile=(--profile three)
for arg in "$@"; do
  case $arg in star-a | star-b | star-c | bj | ptc8320m | tf9100 | --source=star-* | --source=bj | --source=ptc8320m | --source=tf9100) profile=() ;; esac
done
build/sim/benchsim --meters 8 "${profile[@]}" --source pts3_3 --dir "$run" "$@" >"$run/benchsim.log" 2>&1 &
sim=$!
pids+=($sim)
wait_for 30 test -f "$run/calibration-config.xml" || { cat "$run/benchsim.log"; exit 1; }

# The meters' errors before calibration.
rm -f "$run/truth.csv"
kill -USR1 $sim
wait_for 30 test -s "$run/truth.csv"
cp "$run/truth.csv" "$run/truth-before.csv"

if [ -n "${DISPLAY:-}" ] && xdotool getdisplaygeometry >/dev/null 2>&1; then
  echo "calbench is running in $run. In the mass-calibration window: Gen, Change settings, tick phases A, B and C, Update settings; then Start generator, type your name as Operator and press Start calibration."
  grep -q '<type id="star-c"/>' "$run/calibration-config.xml" &&
    echo "The source is set by hand: answer each prompt by setting the values in $run/control, then press Continue."
  (cd "$run" && "$top/build/calbench")
  exit 0
fi

# No display: a private X server, and calbench presses the button itself.
# (The X server's helper takes over stopping everything at exit.)
source "$top/tests/support/xvfb.sh"
cleanup_pids+=("${pids[@]}")
(cd "$run" && exec "$top/build/calbench") >"$run/calbench.out" 2>&1 &
cleanup_pids+=($!)
source "$top/scripts/bench-operator.sh"
# A source set by hand: answer its prompts as the operator at the bench.
if grep -q '<type id="star-c"/>' "$run/calibration-config.xml"; then
  operator_answer_prompts "$run" &
  cleanup_pids+=($!)
  operator_prompts_done "$run"
fi
meters=$(grep -c "<meter position" "$run/calibration-config.xml")
echo "Calibrating $meters simulated meters (the log is $run/cal-log.txt) ..."
operator_start_generator "$run"
operator_start_calibration
if ! wait_for 3600 grep -q "Calibration complete\|Calibration failed" "$run/cal-log.txt"; then
  echo "The calibration run did not end; see $run/cal-log.txt"
  exit 1
fi
# Meters that failed, and why, from the run log.
grep -E "meter failed|not accepted|Failed to init" "$run/cal-log.txt" | sort -u || true

rm -f "$run/truth.csv"
kill -USR1 $sim
wait_for 30 test -s "$run/truth.csv"
cp "$run/truth.csv" "$run/truth-after.csv"
grep -o "Calibration complete.*\|Calibration failed.*" "$run/cal-log.txt" | tail -1
awk -F, -f "$top/scripts/truth-table.awk" "$run/truth-before.csv" "$run/truth-after.csv"

# calbench's own verification, from its results database, beside the truth:
# each verified power error must agree with it within 0.02 %.
echo
echo "Verification by calbench (error %, from $run/calbench-results.sqlite) and the truth:"
report=$top/build/results/calbench-report
"$report" --database "$run/calbench-results.sqlite" last --verification >"$run/verification.txt"
agrees=0
awk -f "$top/scripts/verification-table.awk" "$run/truth-after.csv" "$run/verification.txt" || agrees=$?
class_agrees=0
if grep -q '<step type="class-test"' "$run/calibration-config.xml"; then
  echo
  echo "Class test by calbench (error and expanded uncertainty U, %, with its coverage factor k) and the truth:"
  "$report" --database "$run/calbench-results.sqlite" last --csv "$run/points.csv" >/dev/null
  awk -F, -f "$top/scripts/class-table.awk" "$run/truth-after.csv" "$run/points.csv" || class_agrees=$?
fi
(cd "$run" && "$report" last)
! grep -q "Calibration failed" "$run/cal-log.txt" && [ $agrees -eq 0 ] && [ $class_agrees -eq 0 ]
