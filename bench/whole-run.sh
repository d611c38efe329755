#!/bin/bash
# Whole-run benchmark: the default pattern, headless, on the virtual PTS3.3
# with its usual scatter and drift, first with 1 meter, then with 31, back
# to back. Prints one table: the wall time of each run, their ratio, meters
# an hour, the time of each pattern step, calbench's share of a core idle and
# during the run, its peak memory, and meter 1's idle poll cycle against the
# line time of its bytes. A benchmark, not a test: nothing here passes or
# fails, and CI does not run it.
#   bash bench/whole-run.sh            1 and 31 meters
#   bash bench/whole-run.sh 1 8        other batch sizes
#   KEEP=dir bash bench/whole-run.sh   also keeps each run's stamped log,
#                                      meter logs and figures in dir/run-<n>
# The log carries no time stamps of its own: every line is stamped as it
# reaches the file (calbench writes its log line by line).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target calbench benchsim >/dev/null

sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1 31)
idle_s=${IDLE_S:-30}
baud=9600 latency_ms=5

source tests/support/xvfb.sh
source scripts/bench-operator.sh
hz=$(getconf CLK_TCK)

# cpu_ticks <pid>: user plus system time of the process so far, in ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# One run of n meters in $scratch/run-n; leaves its figures in run-n/figures.
run_batch() {
  local n=$1 run=$scratch/run-$1
  mkdir -p "$run"
  build/sim/benchsim --meters "$n" --profile three --source pts3_3 --baud $baud --latency $latency_ms \
    --dir "$run" >"$run/benchsim.log" 2>&1 &
  local sim=$!
  cleanup_pids+=($sim)
  wait_for 30 test -f "$run/calibration-config.xml"
  # Meter 1's traffic traced, to time its poll cycle against its bytes.
  sed -i '0,/<port name="[^"]*meter-1"[^>]*>/s//&<log requests="on" responses="on"\/>/' \
    "$run/calibration-config.xml"
  : >"$run/cal-log.txt"
  tail -n +1 -F "$run/cal-log.txt" 2>/dev/null |
    perl -MTime::HiRes=time -ne '$| = 1; printf "%.3f %s", time, $_' >"$run/stamped.log" &
  cleanup_pids+=($!)
  (cd "$run" && exec "$top/build/calbench") >"$run/calbench.out" 2>&1 &
  local cal=$!
  cleanup_pids+=($cal)

  # Idle: every meter thread polling its meter, the bench at rest.
  wait_for 120 grep -q "Generator initialised" "$run/cal-log.txt"
  sleep 5
  local t0 c0
  t0=$(date +%s.%N) c0=$(cpu_ticks $cal)
  sleep "$idle_s"
  local idle_cpu
  idle_cpu=$(awk -v c="$(cpu_ticks $cal)" -v c0="$c0" -v t="$(date +%s.%N)" -v t0="$t0" -v hz="$hz" \
    'BEGIN { printf "%.2f", 100 * (c - c0) / hz / (t - t0) }')

  operator_start_generator "$run" >/dev/null
  c0=$(cpu_ticks $cal)
  operator_start_calibration
  wait_for 7200 grep -q "Calibration complete\|Calibration failed\|Calibration stopped" "$run/cal-log.txt"
  local c1 peak
  c1=$(cpu_ticks $cal)
  peak=$(awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$cal/status")
  sleep 1
  kill $cal $sim 2>/dev/null || true

  # Wall time from "Calibration started" to the end, the steps by the
  # generator settings each one asks for, the run's CPU share.
  awk -v c="$c1" -v c0="$c0" -v hz="$hz" -v idle="$idle_cpu" -v peak="$peak" -v n="$n" '
    / Calibration started$/ { start = $1; last = $1; label = "start-up steps" }
    start && / Setting generator to / {
      steps[++k] = label; took[k] = $1 - last; last = $1
      label = $6 " " $7 " deg"
    }
    start && / Calibration (complete|failed|stopped)/ {
      steps[++k] = label; took[k] = $1 - last; end = $1; ended = $3
    }
    END {
      printf "wall %.1f\nended %s\nmeters %d\nidle_cpu %s\nrun_cpu %.2f\npeak_mb %s\n",
        end - start, ended, n, idle, 100 * (c - c0) / hz / (end - start), peak
      for (i = 1; i <= k; i++) printf "step %d %.1f %s\n", i, took[i], steps[i]
    }' "$run/stamped.log" >"$run/figures"

  # Meter 1 idle, before the generator started: each "Tx message" after a
  # pause of more than half a second begins a poll cycle. Its bytes are the
  # request frames (16 + data bytes) and the replies (12 + data bytes).
  awk -v baud=$baud -v latency=$latency_ms '
    / Generator started$/ { exit }
    /^[0-9.]+  0: Tx message$/ { dir = "tx"; if (last && $1 - last > 0.5) cycle(); if (!first) first = $1; last = $1; next }
    /^[0-9.]+  0: Rx good message$/ { dir = "rx"; next }
    /^[0-9.]+ Data/ && dir != "" && first {
      bytes += (NF - 2) + (dir == "tx" ? 16 : 12); if (dir == "tx") exchanges++; dir = ""; last = $1
    }
    function cycle() {
      if (started) { cycles++; total += $1 - started; b += bytes; x += exchanges }
      started = $1; bytes = 0; exchanges = 0
    }
    END {
      if (!cycles) exit
      line = b / cycles * 10 / baud
      printf "poll_cycle %.3f\npoll_bytes %d\npoll_exchanges %d\npoll_line %.3f\npoll_expected %.3f\n",
        total / cycles, b / cycles, x / cycles, line, line + 1 + x / cycles * latency / 1000
    }' "$run/stamped.log" >>"$run/figures"
}

for n in "${sizes[@]}"; do
  echo "running $n meter(s) ..." >&2
  run_batch "$n"
  if [ -n "${KEEP:-}" ]; then
    mkdir -p "$KEEP/run-$n"
    cp "$scratch/run-$n"/{stamped.log,figures,meter-log-*.txt,benchsim.log} "$KEEP/run-$n/"
  fi
done

# The table.
figure() { awk -v k="$2" '$1 == k { print $2 }' "$scratch/run-$1/figures"; }
first=${sizes[0]} last=${sizes[-1]}
printf '\n%-44s' "meters on the bench"; for n in "${sizes[@]}"; do printf '%12s' "$n"; done; echo
row() {
  printf '%-44s' "$1"
  for n in "${sizes[@]}"; do printf '%12s' "$(eval "$2")"; done
  echo
}
row "run ended" 'figure $n ended'
row "wall time of the run, s" 'figure $n wall'
row "meters an hour" 'awk -v w="$(figure $n wall)" -v n=$n "BEGIN { printf \"%.0f\", 3600 * n / w }"'
row "calbench CPU idle, % of a core" 'figure $n idle_cpu'
row "calbench CPU during the run, % of a core" 'figure $n run_cpu'
row "calbench peak memory, MB" 'figure $n peak_mb'
row "meter 1 poll cycle, s" 'figure $n poll_cycle'
row "  its bytes / exchanges" 'echo "$(figure $n poll_bytes)/$(figure $n poll_exchanges)"'
row "  line time + 1 s pause + latency, s" 'figure $n poll_expected'
row "  cycle / (line time + pause + latency)" \
  'awk -v c="$(figure $n poll_cycle)" -v e="$(figure $n poll_expected)" "BEGIN { if (e > 0) printf \"%.3f\", c / e }"'
echo
printf 'ratio of the wall times, %s to %s meters: %s\n' "$last" "$first" \
  "$(awk -v a="$(figure $last wall)" -v b="$(figure $first wall)" 'BEGIN { printf "%.3f", a / b }')"
echo
printf '%-4s %-28s' "step" "generator settings"; for n in "${sizes[@]}"; do printf '%10s' "$n m, s"; done; echo
steps=$(grep -c '^step ' "$scratch/run-$first/figures")
for ((i = 1; i <= steps; i++)); do
  printf '%-4s %-28s' "$i" "$(awk -v i=$i '$1 == "step" && $2 == i { $1 = $2 = $3 = ""; sub(/^ +/, ""); print }' "$scratch/run-$first/figures")"
  for n in "${sizes[@]}"; do
    printf '%10s' "$(awk -v i=$i '$1 == "step" && $2 == i { print $3 }' "$scratch/run-$n/figures")"
  done
  echo
done
