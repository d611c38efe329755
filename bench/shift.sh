#!/bin/bash
# A production shift: N batches (default 20) calibrated back to back in ONE
# calbench process on the virtual PTS3.3 (three three-phase meters, the
# default pattern, the bench's usual scatter and drift). The operator starts
# the generator once, then for each batch presses "Start calibration" in the
# real GUI (Xvfb, xdotool) and waits for the run's end line; then benchsim
# writes its truth report, every meter must be within the bounds of the
# whole-run tests (voltage, current and power at PF 1 within 0.05 %, at PF
# 0.5L within 0.1 %) and calbench's verification must agree with the truth
# within 0.02 % (run.sh's check), the run must be in the results database
# as completed; calbench's resident memory, open files and threads are read;
# then benchsim puts the next batch on the lines (SIGUSR2). Prints one table
# and a verdict: memory, files and threads are flat when, from the second
# batch on, the files and threads stay equal to the second batch's and the
# memory stays within 1 MB or 5 % of it (whichever is larger). Exit status
# 0 when every batch passed and nothing grew, 1 otherwise. A benchmark, not
# a test: CI does not run it.
#   bash bench/shift.sh [N]
#   METERS=n            meters on the bench (default 3)
#   KEEP=dir            keeps the run directory (logs, truth reports, database)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
batches=${1:-20}
meters=${METERS:-3}
[[ $batches =~ ^[1-9][0-9]*$ ]] || { echo "usage: bash bench/shift.sh [batches]"; exit 2; }
run_limit_s=${RUN_LIMIT_S:-1800}
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target calbench benchsim calbench-report >/dev/null

source tests/support/xvfb.sh
source scripts/bench-operator.sh
run=$scratch/run
mkdir -p "$run"
if [ -n "${KEEP:-}" ]; then
  mkdir -p "$KEEP"
  cleanup_commands+=("cp -a '$run/.' '$KEEP/'")
fi

# die <message>: the table so far, the message, exit 1.
die() {
  print_table
  echo "shift.sh: $*" >&2
  exit 1
}

# wait_or_die <seconds> <what> <command...>: a bounded wait; dies naming
# what did not happen.
wait_or_die() {
  local limit=$1 what=$2; shift 2
  wait_for "$limit" "$@" || die "$what (waited $limit s)"
}

alive() { kill -0 "$1" 2>/dev/null; }

build/sim/benchsim --meters "$meters" --profile three --source pts3_3 --dir "$run" >"$run/benchsim.log" 2>&1 &
sim=$!
cleanup_pids+=($sim)
wait_or_die 30 "benchsim did not get ready" grep -q "benchsim: ready" "$run/benchsim.log"

(cd "$run" && exec "$top/build/calbench") >"$run/calbench.out" 2>&1 &
cal=$!
cleanup_pids+=($cal)
wait_or_die 120 "calbench did not initialise the generator" grep -q "Generator initialised" "$run/cal-log.txt"
echo "calbench (pid $cal) and benchsim (pid $sim) in $run; $batches batches of $meters meters" >&2
operator_start_generator "$run" >&2 || die "the generator did not start"

database=$run/calbench-results.sqlite
db() { sqlite3 -readonly -cmd ".timeout 5000" "$database" "$@" 2>/dev/null; }
# recorded <batch>: that many runs in the database, every one completed.
recorded() { [ "$(db "SELECT COUNT(*) || ' ' || SUM(outcome = 'completed') FROM runs")" = "$1 $1" ]; }
# truth_written: SIGUSR1, then the new truth report (the old one removed first).
truth_written() {
  rm -f "$run/truth.csv"
  kill -USR1 $sim
  wait_or_die 30 "benchsim wrote no truth report" test -s "$run/truth.csv"
}
# started <n>, ended <n>: the log has n runs started, n end lines.
started() { [ "$(grep -cx "Calibration started" "$run/cal-log.txt")" -ge "$1" ]; }
ended() { [ "$(grep -c "Calibration complete - \|Calibration failed - " "$run/cal-log.txt")" -ge "$1" ]; }

rows=()
print_table() {
  [ ${#rows[@]} -gt 0 ] || return 0
  printf '\n%5s %9s %-26s %7s %8s %8s %6s %7s\n' batch "wall, s" "end line" bounds recorded "RSS, MB" files threads
  printf '%s\n' "${rows[@]}"
}

failed=0
for ((b = 1; b <= batches; b++)); do
  alive $cal || die "calbench is gone (batch $b); see $run/calbench.out"
  # The batch on the lines is the one benchsim says.
  wait_or_die 30 "benchsim did not put batch $b on the lines" grep -qx "benchsim: batch $b on the lines" "$run/benchsim.log"
  truth_written
  cp "$run/truth.csv" "$run/truth-before-$b.csv"
  t0=$(date +%s.%N)
  operator_start_calibration
  wait_or_die 60 "batch $b: the run did not start" started $b
  wait_or_die "$run_limit_s" "batch $b: the run did not end" ended $b
  t1=$(date +%s.%N)
  line=$(grep -o "Calibration complete - .*\|Calibration failed - .*" "$run/cal-log.txt" | sed -n "${b}p")
  counts=$(sed -n 's/^Calibration complete - \([0-9]*\) of \([0-9]*\) meters calibrated$/\1 of \2 calibrated/p' <<<"$line")
  [ -n "$counts" ] || counts="failed"

  # The truth of this batch, before it leaves the bench.
  truth_written
  cp "$run/truth.csv" "$run/truth-after-$b.csv"
  bounds=yes
  awk -F, '
    FNR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
    function abs(v) { return v < 0 ? -v : v }
    {
      rows++
      if (abs($col["voltage_error_pct"]) > 0.05 || abs($col["current_error_pct"]) > 0.05 ||
          abs($col["power_error_pf1_pct"]) > 0.05 || abs($col["power_error_pf05_pct"]) > 0.1) {
        print "meter " $col["meter"] " channel " $col["channel"] " at " $col["current_a"] " A: " \
              $col["voltage_error_pct"] " " $col["current_error_pct"] " " $col["power_error_pf1_pct"] " " \
              $col["power_error_pf05_pct"]; bad++
      }
    }
    END { exit (bad > 0 || rows == 0) }' "$run/truth-after-$b.csv" >"$run/bounds-$b.txt" || bounds=no
  build/results/calbench-report --database "$database" "$b" --verification >"$run/verification-$b.txt" 2>&1 &&
    awk -f scripts/verification-table.awk "$run/truth-after-$b.csv" "$run/verification-$b.txt" \
      >>"$run/bounds-$b.txt" || bounds=no
  [ "$counts" = "$meters of $meters calibrated" ] || bounds=no
  recorded=yes
  wait_for 30 recorded $b || recorded=no

  rss=$(awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$cal/status")
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/$cal/status")
  files=$(ls "/proc/$cal/fd" | wc -l)
  rows+=("$(printf '%5d %9.1f %-26s %7s %8s %8s %6d %7d' $b "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$counts" $bounds $recorded \
    "$rss" "$files" "$threads")")
  echo "${rows[-1]}" >&2
  if [ $bounds = no ] || [ $recorded = no ]; then
    failed=$((failed + 1))
    echo "batch $b failed: $line; recorded: $recorded" >&2
    cat "$run/bounds-$b.txt" >&2
    db "SELECT id, outcome FROM runs" >&2 || true
  fi
  # The next batch on the lines.
  [ $b -lt $batches ] && kill -USR2 $sim
done
print_table

# Flat from the second batch on: files and threads equal to the second
# batch's, memory within 1 MB or 5 % of it.
echo
if [ $batches -lt 2 ]; then
  verdict=flat
  echo "verdict: one batch, nothing to compare"
else
  verdict=$(printf '%s\n' "${rows[@]}" | awk '
    NR == 2 { rss = $(NF - 2); files = $(NF - 1); threads = $NF; margin = rss * 0.05 < 1 ? 1 : rss * 0.05 }
    NR >= 2 {
      if ($(NF - 2) - rss > max) max = $(NF - 2) - rss
      if ($(NF - 1) != files) f = f " " $1 ":" $(NF - 1)
      if ($NF != threads) t = t " " $1 ":" $NF
    }
    END {
      printf "memory: %s (largest growth over batch 2: %.1f MB, allowed %.1f MB)\n", (max > margin) ? "GROWS" : "flat", max, margin
      printf "open files: %s\n", f == "" ? "flat (" files ")" : "CHANGE from " files ", batch:files" f
      printf "threads: %s\n", t == "" ? "flat (" threads ")" : "CHANGE from " threads ", batch:threads" t
      print ((max > margin || f != "" || t != "") ? "grows" : "flat")
    }')
  sed '$d' <<<"$verdict"
  verdict=$(tail -1 <<<"$verdict")
  echo "verdict: $verdict from the second batch on"
fi
echo "batches failed: $failed of $batches"
[ $failed -eq 0 ] && [ "$verdict" = flat ]
