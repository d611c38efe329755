#!/bin/bash
# A whole calibration run through the real program: benchsim serves
# three-phase meters with gain errors up to 8 % and phase errors up to 0.5
# degrees on a virtual bench with its usual scatter and drift; calbench runs
# on a private X server and is operated through its windows.
#
# With "complete" the run must complete with every meter's channels green
# (calibrated, and verified where the pattern verifies) and benchsim's truth
# report within the calibration bounds, with calbench's verified errors
# agreeing with the truth report within 0.02 %, except the
# meters named as failing: those must end red, with a log line saying why,
# and nothing written into them. With "failed" the run must end failed,
# never complete, with nothing written into any meter. With
# "reference-fault" it must end failed naming the reference meter, with no
# meter failed for it: each recorded `not calibrated`, nothing written.
#
# With CALBENCH_END_LINE set, the run's end line must be exactly that; with
# CALBENCH_CLASS_REJECTED, the meters named must be rejected by the class
# test for the points and tests their record shows failed.
#
# With --example-config FILE first among the benchsim options, calbench runs
# on that configuration as it stands, only its meters' and generator's
# device names replaced by benchsim's.
# Usage: full-calibration.sh <calbench> <benchsim> <source> <meters>
#          <complete|failed|reference-fault> [failing meters, comma-separated]
#          [--example-config FILE] [benchsim options...]
set -euo pipefail
calbench=$1 benchsim=$2 source_type=$3 meters=$4 expect=$5 failing=${6:-}
shift 6 2>/dev/null || shift $#
example=
if [ "${1:-}" = --example-config ]; then example=$2; shift 2; fi
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/xvfb.sh"
source "$here/../../scripts/bench-operator.sh"

run="$scratch/run"
"$benchsim" --meters "$meters" --profile three --source "$source_type" --gain-error 8 \
  --phase-error 0.5 --seed 7 --baud 57600 --dir "$run" "$@" >"$scratch/benchsim.log" 2>&1 &
sim=$!
cleanup_pids+=($sim)
wait_for 30 test -f "$run/calibration-config.xml" || { cat "$scratch/benchsim.log"; exit 1; }
if [ -n "$example" ]; then
  # benchsim's meter elements in place of the example's, its bench line in
  # place of the example's generator port.
  bench_meters=$(awk '/<meter position/,/<\/meter>/' "$run/calibration-config.xml")
  awk -v meters="$bench_meters" -v line="$run/generator" '
    /<meter[ >]/ { skip = 1; if (!done) { print meters; done = 1 } }
    skip { if (/<\/meter>/) skip = 0; next }
    /<generator>/ { in_generator = 1 }
    /<\/generator>/ { in_generator = 0 }
    in_generator && /<port / { sub(/name="[^"]*"/, "name=\"" line "\"") }
    { print }' "$example" >"$scratch/example.xml"
  cp "$scratch/example.xml" "$run/calibration-config.xml"
fi
kill -USR1 $sim
wait_for 30 test -s "$run/truth.csv"
mv "$run/truth.csv" "$scratch/before.csv"

# With CALBENCH_RESULTS_POSTGRESQL set, the results go to a PostgreSQL
# server started for the run, as a production line's benches share one.
database=$run/calbench-results.sqlite
if [ -n "${CALBENCH_RESULTS_POSTGRESQL:-}" ]; then
  pg=$scratch/pg
  bash "$here/../support/pg-server.sh" start "$pg" >/dev/null
  cleanup_commands+=("bash '$here/../support/pg-server.sh' stop '$pg' immediate >/dev/null 2>&1")
  database=$(cat "$pg/uri")
  awk -v line="  <results database=\"${database//&/&amp;}\"/>" '/<\/calibration-config>/ { print line } { print }' \
    "$run/calibration-config.xml" >"$scratch/config.xml"
  cp "$scratch/config.xml" "$run/calibration-config.xml"
fi

# With CALBENCH_LEAVE_OUT_STEPS set (step types, space-separated), the
# configuration's pattern goes without those steps: a run whose energy
# tests would take longer than the test suite allows.
for type in ${CALBENCH_LEAVE_OUT_STEPS:-}; do
  grep -v "<step type=\"$type\"" "$run/calibration-config.xml" >"$scratch/config.xml"
  cp "$scratch/config.xml" "$run/calibration-config.xml"
done

(cd "$run" && exec "$calbench") >"$scratch/calbench.out" 2>&1 &
cal=$!
cleanup_pids+=($cal)
if grep -q '<type id="star-c"/>' "$run/calibration-config.xml"; then
  operator_answer_prompts "$run" &
  cleanup_pids+=($!)
  operator_prompts_done "$run"
fi
operator_start_generator "$run" || { echo "calbench said:"; tail -30 "$scratch/calbench.out"; exit 1; }
operator_start_calibration
started=$SECONDS
# The run's end, or calbench's: a sanitizer's report ends the program, and
# the run must not then be waited for.
run_over() { grep -q "Calibration complete\|Calibration failed" "$run/cal-log.txt" || ! kill -0 $cal; }
if ! wait_for 1500 run_over; then
  echo "the run did not end"; tail -40 "$run/cal-log.txt"; exit 1
fi
if ! grep -q "Calibration complete\|Calibration failed" "$run/cal-log.txt"; then
  echo "calbench ended in the middle of the run:"; tail -60 "$scratch/calbench.out"; exit 1
fi
took=$((SECONDS - started))
# With CALBENCH_END_LINE set, the run must end with exactly that line.
if [ -n "${CALBENCH_END_LINE:-}" ]; then
  end_line=$(grep -m 1 "Calibration complete\|Calibration failed" "$run/cal-log.txt")
  if [ "$end_line" != "$CALBENCH_END_LINE" ]; then
    echo "the run ended '$end_line', not '$CALBENCH_END_LINE'"
    grep "Calibration\|acceptance\|not made" "$run/cal-log.txt" | tail -20; exit 1
  fi
fi
if grep -q "Calibration complete" "$run/cal-log.txt"; then ended=complete; else ended=failed; fi
if [ "$expect" = reference-fault ] && [ "$ended" = failed ]; then
  # The reference's fault, not the meters': named in the end line, recorded
  # so, and no meter failed or called calibrated for it.
  expect=failed
  end_line=$(grep -m 1 "Calibration failed" "$run/cal-log.txt")
  case $end_line in
    "Calibration failed - the reference meter"*) ;;
    *) echo "the run ended '$end_line', not naming the reference meter"; exit 1 ;;
  esac
  if grep -E "^ *[0-9]+: .*meter failed" "$run/cal-log.txt"; then
    echo "a meter was failed for the reference's fault"; exit 1
  fi
  outcomes=$(sqlite3 "$run/calbench-results.sqlite" \
    "SELECT outcome FROM meters WHERE run_id = (SELECT MAX(id) FROM runs) ORDER BY slot" | sort | uniq -c)
  if [ "$(echo "$outcomes" | awk '{ $1 = ""; print substr($0, 2) }')" != "not calibrated" ]; then
    echo "the meters are recorded as: $outcomes"; exit 1
  fi
  run_outcome=$(sqlite3 "$run/calbench-results.sqlite" "SELECT outcome FROM runs ORDER BY id DESC LIMIT 1")
  [ "$run_outcome" = "failed: $end_line" ] || { echo "the run is recorded as '$run_outcome'"; exit 1; }
fi
if [ "$ended" != "$expect" ]; then
  echo "the run ended $ended, not $expect"; grep "Calibration\|Generator\|not settled" "$run/cal-log.txt" | tail -20; exit 1
fi
# A failed run writes into no meter; one that may end either way is judged
# only by its end.
if [ "$ended" = failed ]; then
  failing=$(seq -s, 1 "$meters")
fi
failed_meter() { [[ ",$failing," == *",$1,"* ]]; }
# Meters the class test must reject (CALBENCH_CLASS_REJECTED, comma-separated):
# calibrated, yet out of their class at some load; they end red, and the
# truth's bounds, which hold for calibrated meters in class, are not theirs.
rejected=${CALBENCH_CLASS_REJECTED:-}
rejected_meter() { [[ ",$rejected," == *",$1,"* ]]; }
# Meters with dynamic phase correction: no command carries their phase
# table to them, so calbench leaves their phase error as it is and must
# never show or record them calibrated or verified.
dynamic=$(awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
  $col["profile"] == "dynamic" { print $col["meter"] }' "$scratch/before.csv" | sort -un | paste -sd, -)
dynamic_meter() { [[ ",$dynamic," == *",$1,"* ]]; }

# Why each failing meter failed, in its slot's log lines.
failures=0
reasons=()
for m in ${failing//,/ }; do
  [ "$ended" = complete ] || break
  why=$(grep -E "^ *$((m - 1)): .*meter failed" "$run/cal-log.txt" | head -n 1 || true)
  [ -n "$why" ] || { echo "meter $m failed with no log line saying why"; failures=$((failures + 1)); }
  reasons+=("meter $m: ${why#*: }")
done
[ "$ended" = complete ] || reasons+=("$(grep -m 1 "Calibration failed" "$run/cal-log.txt" || true)")

# Every meter's phase indicators: green when calibrated, red for a failing
# one. Phases 2 and 3 of a single-phase meter are inactive (grey).
mass=$(find_window "Brindlemark Quillon E-meter mass calibration")
sleep 1
# calbench must still be there after its run (a sanitizer's report ends it),
# and a screenshot of a window that went away must not wait for ever.
if ! kill -0 $cal 2>/dev/null; then
  echo "calbench ended after the run:"; tail -60 "$scratch/calbench.out"; exit 1
fi
timeout 60 import -window "$mass" "$scratch/mass.png"
for ((m = 1; m <= meters; m++)); do
  [ "$ended" = complete ] || break
  want="green"
  dynamic_meter "$m" && want="not green"
  failed_meter "$m" && want="red"
  rejected_meter "$m" && want="red"
  for ch in 0 1 2; do
    x=$((190 + 50 * (m - 1) + 5 + 17))
    y=$((5 + 25 + 20 * ch + 10))
    rgb=$(/usr/bin/convert "$scratch/mass.png" -format '%[fx:int(255*p{'$x','$y'}.r)],%[fx:int(255*p{'$x','$y'}.g)],%[fx:int(255*p{'$x','$y'}.b)]' info:)
    IFS=, read -r r g b <<<"$rgb"
    # The plastic scheme draws the indicator colours pale: judge by hue.
    grey=no
    [ $((r > g ? r - g : g - r)) -lt 20 ] && [ $((g > b ? g - b : b - g)) -lt 20 ] && grey=yes
    case $want in
      green) { [ "$g" -gt $((r + 40)) ] && [ "$g" -gt $((b + 40)) ]; } || { [ $ch -gt 0 ] && [ $grey = yes ]; } ;;
      red) { [ "$r" -gt $((g + 40)) ] && [ "$r" -gt $((b + 40)) ]; } || { [ $ch -gt 0 ] && [ $grey = yes ]; } ;;
      "not green") ! { [ "$g" -gt $((r + 40)) ] && [ "$g" -gt $((b + 40)) ]; } ;;
    esac || { echo "meter $m phase $((ch + 1)): indicator $rgb is not $want"; failures=$((failures + 1)); }
  done
done

# The truth after the run.
kill -USR1 $sim
wait_for 30 test -s "$run/truth.csv"
# The bounds: voltage, current and power at PF 1, then power at PF 0.5L
# (CALBENCH_TRUTH_BOUNDS, percent, for a run held to tighter ones).
read -r bound_pf1 bound_pf05 <<<"${CALBENCH_TRUTH_BOUNDS:-0.05 0.1}"
# Limp-mode meters are held to the first bound in limp mode too; the phase
# error of a meter with dynamic phase correction is not corrected, so its
# power at PF 0.5L is not held to a bound.
awk -F, -v failing=",$failing," -v rejected=",$rejected," -v b1="$bound_pf1" -v b05="$bound_pf05" '
  BEGIN {
    bound["voltage_error_pct"] = b1; bound["current_error_pct"] = b1
    bound["power_error_pf1_pct"] = b1; bound["power_error_pf05_pct"] = b05
    bound["v_limp_error_pct"] = b1; bound["i_limp_error_pct"] = b1
  }
  function held(e) {
    if (e ~ /limp/) return $col["profile"] == "limp"
    return !(e == "power_error_pf05_pct" && $col["profile"] == "dynamic")
  }
  FNR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; file++; next }
  function abs(v) { return v < 0 ? -v : v }
  {
    key = $col["meter"] " " $col["channel"] " " $col["current_a"]
    record = $col["v_factor"] " " $col["i_factor"] " " $col["p_factor"] " " $col["phase_correction"]
    if (file == 1) { before[key] = record; next }
    rows++
    if (index(rejected, "," $col["meter"] ",")) next
    if (index(failing, "," $col["meter"] ",")) {
      if (record != before[key]) { print "meter " key ": written after its failure: " before[key] " -> " record; bad++ }
      next
    }
    out = 0
    for (e in bound) out += held(e) && abs($col[e]) > bound[e]
    if (out) {
      print "meter " key ": errors " $col["voltage_error_pct"] " " $col["current_error_pct"] " " \
            $col["power_error_pf1_pct"] " " $col["power_error_pf05_pct"] " limp " $col["v_limp_error_pct"] " " \
            $col["i_limp_error_pct"]; bad++
    }
  }
  END { if (!rows) { print "no meter in the truth report"; bad++ } exit bad > 0 }
' "$scratch/before.csv" "$run/truth.csv" || failures=$((failures + 1))

# calbench's own verification of the run, from its results database, must
# agree with the truth within 0.02 %; the run's report is written from it.
report=$(dirname "$calbench")/results/calbench-report
# (A run whose every meter must fail has nothing verified.)
verifiable=0
for ((m = 1; m <= meters; m++)); do failed_meter "$m" || verifiable=$((verifiable + 1)); done
if [ "$ended" = complete ] && [ $verifiable -gt 0 ] &&
  grep -q '<step type="verify"' "$run/calibration-config.xml"; then
  "$report" --database "$database" last --verification >"$scratch/verification.txt"
  awk -f "$here/../../scripts/verification-table.awk" "$run/truth.csv" "$scratch/verification.txt" \
    >"$scratch/verification-table.txt" || { cat "$scratch/verification-table.txt"; failures=$((failures + 1)); }
  verified=$(grep -c " pass$" "$scratch/verification-table.txt" || true)
fi
(cd "$scratch" && "$report" --database "$database" last >/dev/null) ||
  { echo "no report of the run"; failures=$((failures + 1)); }
# A meter with dynamic phase correction is recorded as what it is.
if [ -n "$dynamic" ] && [ "$ended" = complete ] && [ -f "$database" ]; then
  for m in ${dynamic//,/ }; do
    failed_meter "$m" && continue
    outcome=$(sqlite3 "$database" "SELECT outcome FROM meters WHERE slot = $((m - 1)) ORDER BY run_id DESC LIMIT 1")
    case $outcome in
      "phase not corrected" | "verification failed") ;;
      *) echo "meter $m, with dynamic phase correction, recorded as '$outcome'"; failures=$((failures + 1)) ;;
    esac
  done
fi
# The class test: every meter judged, the rejected ones rejected and the
# others accepted, and calbench's errors agreeing with the truth within
# their stated uncertainty (at 95 % of the points, within 2U at all).
if [ "$ended" = complete ] && grep -q '<step type="class-test"' "$run/calibration-config.xml"; then
  "$report" --database "$database" last --csv "$scratch/points.csv" >/dev/null
  awk -F, -f "$here/../../scripts/class-table.awk" "$run/truth.csv" "$scratch/points.csv" \
    >"$scratch/class-table.txt" || { cat "$scratch/class-table.txt"; failures=$((failures + 1)); }
  for ((m = 1; m <= meters; m++)); do
    failed_meter "$m" && continue
    want=accepted
    rejected_meter "$m" && want=rejected
    acceptance=$(sqlite3 "$database" "SELECT acceptance FROM meters WHERE slot = $((m - 1)) ORDER BY run_id DESC LIMIT 1")
    [ "$acceptance" = "$want" ] || { echo "meter $m recorded '$acceptance', not $want"; failures=$((failures + 1)); }
    # A three-phase meter (the truth states its total) is judged on its
    # total: every class point it made has a verdict on channel 4, its
    # elements none, and a failed total rejects it.
    if awk -F, -v m="$m" 'NR == 1 { for (i = 1; i <= NF; i++) c[$i] = i; next }
        $c["meter"] == m && $c["total_error_pf1_pct"] != "" { found = 1 } END { exit !found }' "$run/truth.csv"; then
      where="kind = 'accuracy' AND reason IS NULL AND slot = $((m - 1)) AND run_id = (SELECT max(run_id) FROM meters)"
      read -r totals total_fails elements judged <<<"$(sqlite3 -separator ' ' "$database" "SELECT
        (SELECT count(*) FROM points WHERE $where AND channel = 4 AND verdict IS NOT NULL),
        (SELECT count(*) FROM points WHERE $where AND channel = 4 AND verdict = 'fail'),
        (SELECT count(*) FROM points WHERE $where AND channel < 3),
        (SELECT count(*) FROM points WHERE $where AND channel < 3 AND verdict IS NOT NULL)")"
      if [ "$totals" -eq 0 ] || [ "$elements" -ne $((3 * totals)) ] || [ "$judged" -ne 0 ] ||
        { [ "$total_fails" -gt 0 ] && [ "$acceptance" != rejected ]; }; then
        echo "meter $m not judged on its total: $totals totals ($total_fails failed), $elements element rows" \
          "($judged with a verdict), $acceptance"
        failures=$((failures + 1))
      fi
    fi
    # A rejected meter's reason names what it failed: each item one of the
    # points or tests its record shows failed.
    if [ "$want" = rejected ]; then
      why=$(sqlite3 "$database" "SELECT acceptance_reason FROM meters WHERE slot = $((m - 1)) ORDER BY run_id DESC LIMIT 1")
      shown=$(sed -n "s/^meter $m: failed //p" "$scratch/class-table.txt")
      named=0
      while IFS= read -r item; do
        [ -n "$item" ] || continue
        named=$((named + 1))
        # (The energy tests are named "register test" and so on.)
        [[ ", $shown, " == *", ${item% test}, "* ]] || { echo "meter $m rejected for '$item', not among its failures: $shown"; named=-99; }
      done <<<"$(sed 's/^failed //; s/, /\n/g' <<<"$why")"
      [[ $why == "failed "* ]] && [ $named -gt 0 ] ||
        { echo "meter $m rejected with the reason '$why'"; failures=$((failures + 1)); }
    fi
  done
  class_summary=$(tail -n 1 "$scratch/class-table.txt")
fi
if [ -n "${CALBENCH_RESULTS_POSTGRESQL:-}" ] && [ -e "$run/calbench-results.sqlite" ]; then
  echo "the results did not go to the PostgreSQL server:"; grep "Results" "$run/cal-log.txt"
  failures=$((failures + 1))
fi
# With CALBENCH_CHECK_REPORT_PAGE set, the run's page as a browser draws it
# must show every meter's plot with its errors before and after.
if [ -n "${CALBENCH_CHECK_REPORT_PAGE:-}" ]; then
  bash "$here/../results/report-page.sh" "$report" --database "$database" "$meters" \
    >"$scratch/report-page.txt" 2>&1 || { cat "$scratch/report-page.txt"; failures=$((failures + 1)); }
fi

[ $failures -eq 0 ] || { cp "$scratch/mass.png" "${TMPDIR:-/tmp}/calbench-e2e-failed.png" 2>/dev/null; exit 1; }
calibrated=()
for ((m = 1; m <= meters; m++)); do failed_meter "$m" || calibrated+=("$m"); done
echo "run on $source_type with $meters meters ended $ended in $took s; calibrated: ${calibrated[*]:-none}${failing:+; failed, untouched: $failing}${verified:+; $verified points verified, agreeing with the truth}"
for why in "${reasons[@]}"; do echo "  $why"; done
[ -z "${class_summary:-}" ] || echo "class test: $class_summary"

