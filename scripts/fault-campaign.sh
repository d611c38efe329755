#!/bin/bash
# A fault campaign: K whole calibration runs (default 40), each on a bench
# type drawn at random from those calbench runs unattended, with one fault
# drawn at random (the party, the fault benchsim documents for it, and its
# onset), each judged by benchsim's truth report and calbench's results
# database:
#   - the run ends (within HANG_LIMIT seconds, 1200 by default; else hung);
#   - no meter is left worse than it was: for each column the run calibrates
#     (voltage, current, power at PF 1 and PF 0.5 lagging, the limp-mode
#     voltage and current of a limp-mode meter) a meter's |error| after may
#     not exceed its |error| before by more than TOLERANCE (0.01 %) unless it
#     is within the calibration bounds;
#   - no meter recorded calibrated or verified lies outside the bounds
#     (±0.05 % voltage, current and power at PF 1; ±0.1 % power at PF 0.5);
#   - every meter recorded failed has a run-log line of its own saying why,
#     and a run that failed or did not start names the instrument (the
#     generator or source, or the reference meter) in its end line.
# Every fourth run tests the meters against an accuracy class drawn from
# 0.2S, 0.5S, 1 and 2 (benchsim's --class: its pattern ends with the class
# test and the energy tests the bench's source can make), and a meter fault
# may then also be one of its registers' (no-start). Such a run is also
# judged by each meter's acceptance: a meter recorded accepted must be
#   - within its class by the truth: at every load point of the class, for
#     its rating, each element's true power error within that point's limit,
#     and, when the run made a starting test, its registers start at the
#     class's starting current;
#   - tested: every energy test of the run's pattern (register, starting,
#     no-load) on record for it with a verdict of pass and no reason why it
#     was not made, and its class points on record, all passed;
#   - from a run that completed (not one that failed or was stopped).
# Any of these is a false acceptance, and the run is bad.
# One row per run and a summary go to standard output; each run's directory
# (benchsim's run directory with calbench's log, meter logs and results
# database, the truth before and after, benchsim's and calbench's output)
# is kept under the work directory named at the start. Exit status 1 when
# any run is judged bad or hung.
#
# Usage: scripts/fault-campaign.sh [K]
# Environment: SEED (the draw, default a random one, printed), JOBS (runs at
# once, default 2), WORK (the work directory, default
# ./campaign-SEED-<time>), HANG_LIMIT, CLASS_HANG_LIMIT (the same for a run
# with a class, 2400 by default: its register test alone may take 900 s),
# TOLERANCE, SPAN (below), and
# CALBENCH and BENCHSIM for prebuilt programs (both, or neither: then they
# are built into build/ as scripts/run.sh builds them).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
self=$top/scripts/fault-campaign.sh

hang_limit=${HANG_LIMIT:-1200}
class_hang_limit=${CLASS_HANG_LIMIT:-2400}
tolerance=${TOLERANCE:-0.01}
# The bounds of a calibrated meter, as scripts/run.sh and the whole-run
# tests hold them: voltage, current and power at PF 1; power at PF 0.5L.
bound_pf1=0.05
bound_pf05=0.1
meters=3

# --- One run ---------------------------------------------------------------

# run_one <run dir> <bench> <benchsim seed> <party> <fault spec> <class, or
# -> <benchsim options...>: one run on a private X server, judged; writes the
# row's fields to <run dir>/row.
run_one() {
  local rd=$1 bench=$2 sim_seed=$3 party=$4 spec=$5 class=$6
  shift 6
  local limit=$hang_limit
  if [ "$class" != - ]; then
    set -- "$@" --class "$class"
    limit=$class_hang_limit
  fi
  source "$top/tests/support/xvfb.sh"
  source "$top/scripts/bench-operator.sh"
  # A campaign stopped by its timeout or by Ctrl-C still stops what it began.
  trap 'exit 143' TERM INT

  local started_at=$SECONDS
  "$BENCHSIM" --meters $meters --seed "$sim_seed" --gain-error 5 --phase-error 0.4 --baud 57600 \
    --short-pattern --dir "$rd" "$@" --set "$party:$spec" >"$rd/benchsim.log" 2>&1 &
  local sim=$!
  cleanup_pids+=($sim)
  local end_line="" verdict=ok reasons=() notes=() outcomes="" db_outcome="" status acc=-
  # bad <reason>: the run is judged bad (a hung run stays hung).
  bad() { [ "$verdict" = hung ] || verdict=bad; reasons+=("$1"); }
  : >"$rd/outcomes.txt"

  if ! wait_for 30 test -f "$rd/calibration-config.xml"; then
    end_line="benchsim did not start: $(head -c 200 "$rd/benchsim.log" | tr '\n' ' ')"
    write_row "$rd" "$end_line" "-" bad "benchsim did not start" $((SECONDS - started_at)) "$acc"
    return
  fi
  rm -f "$rd/truth.csv"
  kill -USR1 $sim
  wait_for 30 test -s "$rd/truth.csv"
  mv "$rd/truth.csv" "$rd/truth-before.csv"

  (cd "$rd" && exec "$CALBENCH") >"$rd/calbench.out" 2>&1 &
  local cal=$!
  cleanup_pids+=($cal)
  operator_answer_alerts $cal >>"$rd/operator.log" 2>&1 &
  cleanup_pids+=($!)
  # A source set by hand: the operator answers its prompts.
  if grep -q '<type id="star-c"/>' "$rd/calibration-config.xml"; then
    operator_answer_prompts "$rd" 2>>"$rd/operator.log" &
    cleanup_pids+=($!)
    operator_prompts_done "$rd" >>"$rd/operator.log" 2>&1 || true
  fi
  # The generator may not start with its fault: the run is started all the
  # same, and calbench must end it (or refuse it) by itself.
  operator_start_generator "$rd" >>"$rd/operator.log" 2>&1 || true
  local mark
  mark=$(wc -l <"$rd/cal-log.txt" 2>/dev/null || echo 0)
  operator_start_calibration >>"$rd/operator.log" 2>&1 || true
  echo "$mark" >"$rd/log-mark"

  # The run's end: a line after the press that ends or refuses it, or
  # calbench's own end.
  local ends="Calibration complete|Calibration failed|Calibration not started|Generator not available"
  run_over() { tail -n +"$((mark + 1))" "$rd/cal-log.txt" | grep -Eq "$ends" || ! kill -0 $cal; }
  local db=$rd/calbench-results.sqlite
  if ! wait_for "$limit" run_over; then
    end_line="no end after $limit s (last: $(tail -n 1 "$rd/cal-log.txt" | cut -c1-80))"
    verdict=hung
    reasons+=("hung")
  elif ! kill -0 $cal 2>/dev/null && ! tail -n +"$((mark + 1))" "$rd/cal-log.txt" | grep -Eq "$ends"; then
    status=0
    wait $cal || status=$?
    end_line="calbench ended in the middle of the run (status $status)"
    bad "calbench ended in the middle of the run, status $status"
  else
    end_line=$(tail -n +"$((mark + 1))" "$rd/cal-log.txt" | grep -Eo "($ends).*" | tail -n 1)
    # The database records the end just after the log line, or just before.
    recorded() { [ "$(sqlite3 "$db" "SELECT COUNT(*) FROM runs WHERE outcome = 'running'")" = 0 ]; }
    [ -f "$db" ] && wait_for 30 recorded || true
  fi
  local ended_after=$((SECONDS - started_at))

  # The truth after the run, while the bench still serves.
  rm -f "$rd/truth.csv"
  kill -USR1 $sim 2>/dev/null || true
  wait_for 30 test -s "$rd/truth.csv" && mv "$rd/truth.csv" "$rd/truth-after.csv"
  # Nothing more is needed from either program: the other runs get the CPU.
  kill $cal 2>/dev/null || true
  wait $cal 2>/dev/null || true

  if [ -f "$db" ]; then
    db_outcome=$(sqlite3 "$db" "SELECT outcome FROM runs ORDER BY id DESC LIMIT 1" 2>/dev/null || true)
    sqlite3 -separator ' ' "$db" "SELECT slot, outcome FROM meters WHERE run_id = (SELECT MAX(id) FROM runs)
      ORDER BY slot" >"$rd/outcomes.txt" 2>/dev/null || true
  fi
  [ -n "$db_outcome" ] || db_outcome="none recorded"
  echo "$db_outcome" >"$rd/run-outcome.txt"
  outcomes=$(awk '{ $1 = ""; o = substr($0, 2)
    printf "%s%s", sep, o == "calibrated" ? "C" : o == "verified" ? "V" : o == "failed" ? "F" : \
      o == "not calibrated" ? "N" : o == "verification failed" ? "X" : o == "phase not corrected" ? "P" : "?"
    sep = " " }' "$rd/outcomes.txt" 2>/dev/null || true)
  [ -n "$outcomes" ] || outcomes="-"

  if [ ! -s "$rd/truth-after.csv" ]; then
    bad "no truth report after the run"
  else
    local line
    # Meters made worse, and meters called calibrated or verified outside the bounds.
    while IFS= read -r line; do
      [ -n "$line" ] && bad "$line"
    done < <(awk -F, -v tol="$tolerance" -v b1="$bound_pf1" -v b05="$bound_pf05" -v marks="$rd/outcomes.txt" \
      -f <(judge_truth_awk) "$rd/truth-before.csv" "$rd/truth-after.csv")
  fi

  # Every failed meter says why in the run log, in a line of its own slot.
  local slot outcome
  while read -r slot outcome; do
    case $outcome in
      failed)
        grep -Eq "^ *$slot: .*(meter failed|Failed to init)" "$rd/cal-log.txt" ||
          bad "meter $((slot + 1)) failed, no log line says why" ;;
      "verification failed")
        grep -Eq "^ *$slot: Verification .* FAILED" "$rd/cal-log.txt" ||
          bad "meter $((slot + 1)) failed its verification, no log line says so" ;;
    esac
    # A meter that is not the party at fault is expected not to fail.
    if [ "$outcome" = failed ] && [ "$party" != "meter-$((slot + 1))" ]; then
      notes+=("note: meter $((slot + 1)) failed under a $party fault")
    fi
  done <"$rd/outcomes.txt"
  # A run that failed, or was not started, names the instrument.
  local why=""
  case $db_outcome in failed:*) why=${db_outcome#failed: } ;; esac
  case $end_line in "Calibration not started"* | "Generator not available"*) why=$end_line ;; esac
  if [ -n "$why" ] && ! grep -Eqi "generator|source|reference" <<<"$why"; then
    bad "the run ended without naming the instrument: $why"
  fi

  # The acceptance of each meter, in a run with a class.
  if [ "$class" != - ]; then
    local accepted=0 rejected=0 undecided=0 run_ended_badly=0 energy=""
    : >"$rd/acceptance.txt"
    : >"$rd/acceptance-points.txt"
    if [ -f "$db" ]; then
      sqlite3 -separator ' ' "$db" "SELECT slot, COALESCE(acceptance, '') FROM meters
        WHERE run_id = (SELECT MAX(id) FROM runs) ORDER BY slot" >"$rd/acceptance.txt" 2>/dev/null || true
      sqlite3 -separator '|' "$db" "SELECT slot, channel, kind, COALESCE(verdict, ''), COALESCE(reason, ''),
        COALESCE(label, ''), COALESCE(power_factor, '') FROM points WHERE run_id = (SELECT MAX(id) FROM runs)
        AND kind IN ('accuracy', 'register', 'starting', 'no-load')" >"$rd/acceptance-points.txt" 2>/dev/null || true
    fi
    while read -r slot outcome; do
      case $outcome in
        accepted) accepted=$((accepted + 1)) ;;
        rejected) rejected=$((rejected + 1)) ;;
        *) undecided=$((undecided + 1)) ;;
      esac
    done <"$rd/acceptance.txt"
    acc="$accepted/$rejected/$undecided"
    # The energy tests the run's pattern holds (benchsim leaves out those its
    # source cannot make).
    grep -q 'type="register-test"' "$rd/calibration-config.xml" && energy="$energy register"
    grep -q 'type="starting-test"' "$rd/calibration-config.xml" && energy="$energy starting"
    grep -q 'type="no-load-test"' "$rd/calibration-config.xml" && energy="$energy no-load"
    case $db_outcome in failed* | stopped* | interrupted*) run_ended_badly=1 ;; esac
    case $end_line in "Calibration failed"* | "Calibration stopped"*) run_ended_badly=1 ;; esac
    local false_acceptances=0
    if [ "$accepted" -gt 0 ]; then
      while IFS= read -r line; do
        [ -n "$line" ] || continue
        bad "$line"
        false_acceptances=$((false_acceptances + 1))
      done < <(awk -F, -v cls="$class" -v marks="$rd/acceptance.txt" -v pts="$rd/acceptance-points.txt" \
        -v energy="$energy" -v ended_badly=$run_ended_badly -f <(judge_acceptance_awk) "$rd/truth-after.csv" 2>&1)
    fi
    echo "$false_acceptances" >"$rd/false-acceptances"
    [ -n "${energy# }" ] || notes+=("note: no energy test on this bench")
    grep -q 'type="class-test"' "$rd/calibration-config.xml" || notes+=("note: no class test on this bench")
  fi

  # A fault that began after the run had ended tested nothing.
  local onset
  onset=$(grep -Eo '(after|vanish|long-line)=[0-9]+' <<<"$spec" | head -n 1 | cut -d= -f2 || true)
  [ -n "$onset" ] && [ "$onset" -ge "$ended_after" ] && [ "$verdict" != hung ] &&
    notes+=("note: the fault began after the run had ended")
  local all=("${reasons[@]}" "${notes[@]}")
  local text
  text=$(printf '%s; ' "${all[@]}")
  write_row "$rd" "$end_line" "$outcomes" "$verdict" "${text%; }" "$ended_after" "$acc"
}

# write_row <run dir> <end line> <outcomes> <verdict> <reasons> <seconds>
# <acceptance: accepted/rejected/undecided, or ->; an empty field is written
# "-" (read back with IFS set to a tab, empty fields would run together).
write_row() {
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "${2:--}" "${3:--}" "${4:--}" "${5:--}" "${6:--}" "${7:--}" >"$1/row"
}

# The awk program that compares the truth before and after a run: prints one
# line per meter and column made worse, and one per meter recorded
# calibrated or verified (the file marks: "slot outcome" lines) outside the
# bounds.
judge_truth_awk() {
  cat <<'EOF'
function abs(v) { return v < 0 ? -v : v }
BEGIN {
    while ((getline line < marks) > 0) {
        split(line, f, " ")
        outcome[f[1] + 1] = substr(line, length(f[1]) + 2)
    }
    n = split("voltage_error_pct current_error_pct power_error_pf1_pct power_error_pf05_pct " \
              "v_limp_error_pct i_limp_error_pct", column, " ")
    split("V I P_pf1 P_pf.5 V_limp I_limp", name, " ")
    split(b1 " " b1 " " b1 " " b05 " " b1 " " b1, bound, " ")
}
FNR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; file++; next }
# The columns the run calibrates: the limp-mode ones of limp-mode meters
# only; the phase error of a meter with dynamic phase correction is not
# corrected, so its power at PF 0.5 is not held.
function held(e) {
    if (e ~ /limp/) return $col["profile"] == "limp"
    return !(e == "power_error_pf05_pct" && $col["profile"] == "dynamic")
}
{
    m = $col["meter"]; meters[m] = 1
    key = m SUBSEP $col["channel"] SUBSEP $col["current_a"]
    for (i = 1; i <= n; i++) {
        e = column[i]
        if (!held(e)) continue
        if (file == 1) { before[key, e] = $col[e]; continue }
        a = abs($col[e]); b = abs(before[key, e])
        what = sprintf("%s ch %s", name[i], $col["channel"])
        if (a > b + tol && a > bound[i] && !((m, what) in seen_worse)) {
            seen_worse[m, what] = 1
            worse[m] = worse[m] sprintf("%s%s %.3f -> %.3f", worse[m] == "" ? "" : ", ", what, before[key, e], $col[e])
        }
        o = outcome[m]
        if ((o == "calibrated" || o == "verified") && a > bound[i] && !((m, what) in seen_outside)) {
            seen_outside[m, what] = 1
            outside[m] = outside[m] sprintf("%s%s %.3f", outside[m] == "" ? "" : ", ", what, $col[e])
        }
    }
}
END {
    for (m = 1; m in meters; m++) {
        if (m in worse) printf "meter %d made worse (%%): %s\n", m, worse[m]
        if (m in outside) printf "meter %d %s outside the bounds (%%): %s\n", m, outcome[m], outside[m]
    }
}
EOF
}

# The awk program that judges each meter recorded accepted (the file marks:
# "slot acceptance" lines) in a run with the class cls, from the truth after
# the run and the points on record (the file pts: slot|channel|kind|verdict|
# reason|label|pf lines), with energy the energy tests of the run's pattern
# and ended_badly 1 when the run failed or was stopped: prints one line per
# meter wrongly accepted, saying why.
judge_acceptance_awk() {
  cat <<'EOF'
function abs(v) { return v < 0 ? -v : v }
function same(a, b) { return abs(a - b) <= 1e-6 * (abs(b) > 1 ? abs(b) : 1) }
function add(m, text) { why[m] = why[m] (why[m] == "" ? "" : "; ") text }
BEGIN {
    # The load points of each class: the multiple of Ib (In), or Imax, the
    # power factor and the limit in percent; and the starting current.
    points["1"] = "0.05:1:1.5 0.1:1:1.0 0.1:0.5L:1.5 0.1:0.8C:1.5 0.2:0.5L:1.0 0.2:0.8C:1.0 " \
                  "1:1:1.0 1:0.5L:1.0 1:0.8C:1.0 Imax:1:1.0 Imax:0.5L:1.0 Imax:0.8C:1.0"
    points["2"] = "0.05:1:2.5 0.1:1:2.0 0.1:0.5L:2.5 0.1:0.8C:2.5 0.2:0.5L:2.0 0.2:0.8C:2.0 " \
                  "1:1:2.0 1:0.5L:2.0 1:0.8C:2.0 Imax:1:2.0 Imax:0.5L:2.0 Imax:0.8C:2.0"
    points["0.5S"] = "0.01:1:1.0 0.02:0.5L:1.0 0.02:0.8C:1.0 0.05:1:0.5 0.1:0.5L:0.6 0.1:0.8C:0.6 " \
                     "1:1:0.5 1:0.5L:0.6 1:0.8C:0.6 Imax:1:0.5 Imax:0.5L:0.6 Imax:0.8C:0.6"
    points["0.2S"] = "0.01:1:0.4 0.02:0.5L:0.5 0.02:0.8C:0.5 0.05:1:0.2 0.1:0.5L:0.3 0.1:0.8C:0.3 " \
                     "1:1:0.2 1:0.5L:0.3 1:0.8C:0.3 Imax:1:0.2 Imax:0.5L:0.3 Imax:0.8C:0.3"
    starting["1"] = 0.004; starting["2"] = 0.005; starting["0.5S"] = 0.001; starting["0.2S"] = 0.001
    error_column["1"] = "power_error_pf1_pct"; error_column["0.5L"] = "power_error_pf05_pct"
    error_column["0.8C"] = "power_error_pf08c_pct"
    if (!(cls in points)) { print "the campaign knows no class " cls; exit }
    np = split(points[cls], point, " ")
    while ((getline line < marks) > 0) {
        split(line, f, " ")
        if (f[2] == "accepted") accepted[f[1] + 1] = 1
    }
    # The points on record: the channels calbench judged, and what an
    # accepted meter should not have (a point or test not passed, or not made).
    while ((getline line < pts) > 0) {
        split(line, f, "|")
        m = f[1] + 1; kind = f[3]
        if (!(m in accepted)) continue
        if (kind == "accuracy") {
            judged[m, f[2] == 3 ? "N" : f[2] + 1] = 1
            made_points[m]++
            if (f[4] != "pass" || f[5] != "")
                add(m, sprintf("class point %s PF %s %s%s", f[6], f[7], f[4] == "" ? "not made" : f[4],
                               f[5] == "" ? "" : " (" f[5] ")"))
        } else {
            made[m, kind]++
            if (f[4] != "pass" || f[5] != "")
                add(m, sprintf("%s test %s%s", kind, f[4] == "" ? "not made" : f[4], f[5] == "" ? "" : " (" f[5] ")"))
        }
    }
    ne = split(energy, tests, " ")
}
FNR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
{
    m = $col["meter"]; ch = $col["channel"]
    if (!(m in accepted)) next
    # The live elements, and the neutral where calbench judged it.
    if (ch == "N" && !((m, ch) in judged)) next
    rows[m, ch] = 1
    ib[m] = $col["basis_current"]; imax[m] = $col["maximum_current"]
    key = m SUBSEP ch SUBSEP ($col["current_a"] + 0)
    for (pf in error_column) truth[key, pf] = $col[error_column[pf]]
    register[key] = $col["register_error_pct"]
    currents[m, ch] = currents[m, ch] " " ($col["current_a"] + 0)
}
# The key of the truth's row of meter m, channel ch at that current, or ""
# when the truth lists none.
function truth_at(m, ch, current,    n, c, i) {
    n = split(currents[m, ch], c, " ")
    for (i = 1; i <= n; i++) if (same(c[i] + 0, current)) return m SUBSEP ch SUBSEP (c[i] + 0)
    return ""
}
END {
    for (m in accepted) {
        if (ended_badly) add(m, "in a run that did not complete")
        if (!made_points[m]) add(m, "no class point on record")
        for (t = 1; t <= ne; t++)
            if (!((m, tests[t]) in made)) add(m, tests[t] " test not on record")
        outside = ""; nowhere = ""; elements = 0; stuck = ""
        split("", missing)
        for (r in rows) {
            split(r, rk, SUBSEP)
            if (rk[1] != m) continue
            ch = rk[2]; elements++
            for (p = 1; p <= np; p++) {
                split(point[p], q, ":")
                current = q[1] == "Imax" ? imax[m] : q[1] * ib[m]
                k = truth_at(m, ch, current)
                if (k == "") { missing[current] = 1; continue }
                e = truth[k, q[2]]
                if (abs(e) > q[3] + 0)
                    outside = outside sprintf("%sch %s %s PF %s %.3f (limit %s)", outside == "" ? "" : ", ", ch,
                                              q[1] == "Imax" ? "Imax" : q[1] (cls ~ /S$/ ? " In" : " Ib"), q[2], e, q[3])
            }
            if (energy ~ /starting/) {
                current = starting[cls] * ib[m]
                k = truth_at(m, ch, current)
                if (k == "") missing[current] = 1
                else if (register[k] <= -99.9) stuck = stuck (stuck == "" ? "" : ", ") ch
            }
        }
        if (!elements) add(m, "the truth lists none of its elements")
        if (stuck != "") add(m, sprintf("by the truth it does not start at %g A (ch %s)", starting[cls] * ib[m], stuck))
        for (current in missing) nowhere = nowhere sprintf(" %g A", current)
        if (outside != "") add(m, "outside class " cls " by the truth (%): " outside)
        if (nowhere != "") add(m, "the truth lists no" nowhere)
    }
    for (m = 1; m <= 31; m++)
        if (m in why) printf "false acceptance: meter %d accepted, but %s\n", m, why[m]
}
EOF
}

if [ "${1:-}" = --run ]; then
  shift
  run_one "$@"
  exit 0
fi

# --- The campaign ----------------------------------------------------------

run_dir() { printf '%s/run-%02d' "$work" "$1"; }

# The table of the campaign in $work, in run order, then the count of each
# verdict; returns 1 when any run is bad or hung. Runs not begun are left
# out; a run begun that left no result was stopped ("stopped"), may still be
# going ("unfinished", for a table of a kept campaign), or else is bad.
finish() {
  local stopped=${1:-} n bench options party spec onset sim_seed class rd end outcomes verdict reason secs acc
  local -A count=([ok]=0 [bad]=0 [hung]=0 [stopped]=0 [none]=0)
  local class_runs=0 accepted=0 rejected=0 undecided=0 false_acceptances=0 a r u
  local seed_of_plan
  seed_of_plan=$(cat "$work/seed" 2>/dev/null || echo "?")
  {
    printf '%3s  %-13s %-5s %-30s %6s  %-78s %-6s %-9s %-7s %5s  %s\n' run bench class fault onset "end of the run" \
      meters acceptance verdict secs reason
    while IFS='|' read -r n bench options party spec onset sim_seed class; do
      rd=$(run_dir "$n")
      [ -d "$rd" ] || continue
      [ -n "$class" ] || class=-
      end="(no result)" outcomes=- verdict=bad reason="the run left no result; see $rd/campaign.log" secs=- acc=-
      [ "$stopped" = stopped ] && verdict=stopped reason="the campaign was stopped"
      [ "$stopped" = unfinished ] && verdict=none reason="no result: still going, or stopped"
      [ -f "$rd/row" ] && IFS=$'\t' read -r end outcomes verdict reason secs acc <"$rd/row"
      [ -n "$acc" ] || acc=-
      count[$verdict]=$((${count[$verdict]:-0} + 1))
      if [ "$class" != - ]; then
        class_runs=$((class_runs + 1))
        if [[ $acc =~ ^([0-9]+)/([0-9]+)/([0-9]+)$ ]]; then
          a=${BASH_REMATCH[1]} r=${BASH_REMATCH[2]} u=${BASH_REMATCH[3]}
          accepted=$((accepted + a)) rejected=$((rejected + r)) undecided=$((undecided + u))
        fi
        false_acceptances=$((false_acceptances + $(cat "$rd/false-acceptances" 2>/dev/null || echo 0)))
      fi
      printf '%3d  %-13s %-5s %-30s %6s  %-78s %-6s %-9s %-7s %5s  %s\n' "$n" "$bench" "$class" "$party:${spec%,after=*}" \
        "$([ "$onset" = - ] && echo start || echo "$onset s")" "$end" "$outcomes" "$([ "$acc" = - ] && echo - || echo "acc $acc")" \
        "$verdict" "$secs" "$reason"
    done <"$work/plan"
  } >"$work/table.txt"
  {
    cat "$work/table.txt"
    echo
    echo "meters, by position: C calibrated, V verified, F failed, N not calibrated, X verification failed, P phase not corrected"
    echo "acceptance, with a class: meters accepted/rejected/undecided"
    echo "onset: seconds after benchsim started (start: from start-up)"
    echo "Summary: $(($(wc -l <"$work/table.txt") - 1)) runs: ${count[ok]} ok, ${count[bad]} bad, ${count[hung]} hung$(
      [ "${count[stopped]}" -eq 0 ] || echo ", ${count[stopped]} stopped")$(
      [ "${count[none]}" -eq 0 ] || echo ", ${count[none]} without a result") (SEED=$seed_of_plan, run directories in $work)"
    echo "Acceptance: $class_runs runs with a class: $accepted meters accepted, $rejected rejected, $undecided undecided;" \
      "$false_acceptances false acceptances"
  } | tee "$work/summary.txt"
  [ $((count[bad] + count[hung])) -eq 0 ]
}

if [ "${1:-}" = --table ]; then
  # The table of a campaign kept in a work directory (one stopped, say).
  [ -f "${2:-}/plan" ] || { echo "usage: $0 --table <work directory of a campaign>" >&2; exit 2; }
  work=$(realpath "$2")
  finish unfinished
  exit
fi

runs=${1:-40}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [K]  (K whole runs, 1 or more)" >&2; exit 2; }
jobs=${JOBS:-2}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "JOBS must be a number of 1 or more" >&2; exit 2; }
seed=${SEED:-$((RANDOM * 32768 + RANDOM))}
[[ $seed =~ ^[0-9]+$ ]] || { echo "SEED must be a number" >&2; exit 2; }
[[ $hang_limit =~ ^[1-9][0-9]*$ ]] || { echo "HANG_LIMIT must be a number of seconds" >&2; exit 2; }
[[ $class_hang_limit =~ ^[1-9][0-9]*$ ]] || { echo "CLASS_HANG_LIMIT must be a number of seconds" >&2; exit 2; }

if [ -n "${CALBENCH:-}${BENCHSIM:-}" ]; then
  for v in CALBENCH BENCHSIM; do
    [ -x "${!v:-}" ] || { echo "$v must name an executable (give both, or neither)" >&2; exit 2; }
  done
else
  # As scripts/run.sh builds them.
  (cd "$top" && bash scripts/install-deps.sh &&
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
    nice cmake --build build -j"$(nproc)" --target calbench benchsim >/dev/null)
  CALBENCH=$top/build/calbench BENCHSIM=$top/build/sim/benchsim
fi
# The runs are judged from the results database through the SQLite shell.
if ! command -v sqlite3 >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends sqlite3 >/dev/null
fi
CALBENCH=$(realpath "$CALBENCH") BENCHSIM=$(realpath "$BENCHSIM")
export CALBENCH BENCHSIM HANG_LIMIT=$hang_limit CLASS_HANG_LIMIT=$class_hang_limit TOLERANCE=$tolerance

work=${WORK:-$top/campaign-$seed-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$work"
work=$(realpath "$work")
echo "$seed" >"$work/seed"

# Bench types calbench runs unattended: name, benchsim options, the parties
# besides the meters. The manual source is left out: its readings come from
# calbench's command line and it holds one operating point, so it cannot
# carry the pattern through. The TF9100 with its own type as the reference
# measures nothing. The Star type C source is set by hand: the operator's
# answers to its prompts are scripted as in the whole-run tests.
benches=(
  "pts3_3|--source pts3_3 --profile three|generator"
  "pts3_3c|--source pts3_3c --profile three|generator"
  "kaipu-p3001c|--source kaipu-p3001c|generator"
  "star-a|--source star-a|generator reference"
  "star-b|--source star-b|generator reference"
  "star-c|--source star-c|generator reference"
  "bj|--source bj|generator"
  "bj/by2463m|--source bj --reference by2463m|generator reference"
  "bj/by2463m-x|--source bj --reference by2463m-x|generator reference"
  "ptc8320m|--source ptc8320m|generator"
  "tf9100/mixed|--source tf9100 --reference mixed|generator reference reference-voltage reference-current"
)
line_faults="silent drop corrupt refuse late split vanish"

# faults_of <bench> <party> <class, or ->: the faults benchsim documents for
# that party; with a class, a meter's may also be of its registers: one that
# does not start at the class's starting current (a creeping meter is left
# out: the no-load test's period for these meters is shorter than its creep
# takes to show).
faults_of() {
  case $2 in
    meter-*) echo "$line_faults$([ "$3" = - ] || echo " no-start")" ;;
    generator)
      case $1 in
        pts3_3 | pts3_3c) echo "$line_faults busy garbage stale" ;;
        kaipu-p3001c) echo "$line_faults garbage stale bare-ack short-reading" ;;
        star-a | star-b) echo "$line_faults busy garbage" ;;
        # A source set by hand: calbench sends it nothing, only its line can go.
        star-c) echo "vanish" ;;
        bj*) echo "$line_faults garbage stale no-ack bad-text" ;;
        ptc8320m) echo "$line_faults garbage stale hc3100-bad-field" ;;
        # Send-only: the faults on answers have nothing to act on.
        tf9100*) echo "silent refuse vanish" ;;
      esac ;;
    reference)
      case $1 in
        star-*) echo "$line_faults garbage short-reply long-reply" ;;
        bj/*) echo "$line_faults garbage bad-text" ;;
        tf9100*) echo "silent drop corrupt late split vanish garbage long-line" ;;
      esac ;;
    reference-voltage | reference-current) echo "silent drop corrupt late split vanish garbage long-line" ;;
  esac
}

# The draw, in this shell only (a subshell would not advance RANDOM).
# Onsets fall within the span of a run from benchsim's start (SPAN, 60 s:
# about what a run with the two-current pattern takes); a line does not
# vanish before calbench has opened it.
span=${SPAN:-60}
[[ $span =~ ^[1-9][0-9]+$ ]] && [ "$span" -gt 10 ] || { echo "SPAN must be a number of seconds above 10" >&2; exit 2; }
RANDOM=$seed
rnd() { r=$((RANDOM % $1)); }
classes=(0.2S 0.5S 1 2)
: >"$work/plan"
for ((n = 1; n <= runs; n++)); do
  # Every fourth run tests the meters against a class.
  class=-
  if ((n % 4 == 0)); then rnd ${#classes[@]}; class=${classes[$r]}; fi
  rnd ${#benches[@]}
  IFS='|' read -r bench options others <<<"${benches[$r]}"
  parties=()
  for ((m = 1; m <= meters; m++)); do parties+=("meter-$m"); done
  parties+=($others)
  rnd ${#parties[@]}; party=${parties[$r]}
  read -ra kinds <<<"$(faults_of "$bench" "$party" "$class")"
  rnd ${#kinds[@]}; kind=${kinds[$r]}
  onset=""
  case $kind in
    drop) rnd 5; spec="drop=$((r + 2))" ;;
    corrupt | refuse) rnd 6; spec=$kind; [ $r -gt 0 ] && spec="$kind=$((r + 1))" ;;
    late) rnd 4; spec=late; [ $r -gt 0 ] && { rnd 1300; spec="late=$((r + 300))"; } ;;
    split) rnd 4; spec=split; [ $r -gt 0 ] && { rnd 240; spec="split=$((r + 60))"; } ;;
    vanish)
      rnd $((span - 10)); onset=$((r + 10)); spec="vanish=$onset"
      rnd 2; [ $r -eq 1 ] && { rnd 30; spec="$spec,return=$((r + 1))"; } ;;
    long-line) rnd $span; onset=$r; spec="long-line=$onset" ;;
    # A register fault holds from start-up.
    no-start) spec=$kind onset=- ;;
    *) spec=$kind ;;
  esac
  if [ -z "$onset" ]; then
    # Three in four faults begin within the run, the others at start-up.
    rnd 4
    if [ $r -gt 0 ]; then rnd $span; onset=$r; spec="$spec,after=$onset"; fi
  fi
  rnd 1000; sim_seed=$((r + 1))
  printf '%d|%s|%s|%s|%s|%s|%s|%s\n' "$n" "$bench" "$options" "$party" "$spec" "${onset:--}" "$sim_seed" "$class" >>"$work/plan"
done

echo "Fault campaign: $runs runs, SEED=$seed, JOBS=$jobs, in $work"
echo "(calbench $CALBENCH, benchsim $BENCHSIM)"

# Stops the runs still going (each stops its own programs).
stop_runs() {
  local pid
  for pid in $(jobs -rp); do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_runs EXIT
# Stopped (Ctrl-C): the runs still going are stopped, and the table shows
# what the campaign ran.
trap 'trap - INT TERM EXIT; stop_runs; echo "The campaign was stopped." >&2; finish stopped || true; exit 130' INT TERM

# Progress on standard error: each run as it ends.
reported=()
report_ended() {
  local n row
  for ((n = 1; n <= runs; n++)); do
    [ -z "${reported[$n]:-}" ] && [ -f "$(run_dir "$n")/row" ] || continue
    reported[$n]=1
    IFS=$'\t' read -r -a row <"$(run_dir "$n")/row"
    echo "run $n ended: ${row[2]} - ${row[0]}" >&2
  done
}

while IFS='|' read -r n bench options party spec onset sim_seed class; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n 2>/dev/null || true
    report_ended
  done
  rd=$(run_dir "$n")
  mkdir -p "$rd"
  echo "run $n: $bench$([ "$class" = - ] || echo " class $class"), $party:$spec (benchsim seed $sim_seed)" >&2
  read -ra opts <<<"$options"
  # The outer limit only guards against the run's own bounded waits failing.
  timeout --kill-after=30 $(($([ "$class" = - ] && echo "$hang_limit" || echo "$class_hang_limit") + 600)) \
    bash "$self" --run "$rd" "$bench" "$sim_seed" "$party" "$spec" "$class" "${opts[@]}" </dev/null >"$rd/campaign.log" 2>&1 &
done <"$work/plan"
while [ -n "$(jobs -rp)" ]; do
  wait -n 2>/dev/null || true
  report_ended
done
report_ended

trap - INT TERM
finish
