#!/bin/bash
# A short calibration run under Xvfb against benchsim meters with the manual
# source and reference: "Start calibration" runs the pattern to its end (a
# pattern that measures and writes nothing: "Calibration failed - no meter
# calibrated"), both progress bars move, the meter windows say the meters are
# busy instead of waiting for them, and "Start calibration" is back at the end.
set -euo pipefail
calbench=$(realpath "$1")
benchsim=$(realpath "$2")
here=$(dirname "$0")
source "$here/../support/xvfb.sh"
source "$here/gui-helpers.sh"

start_bench "$benchsim" --meters 2 --profile three,single
# A pattern the manual source can hold: a 12-second idle step, the clocks,
# a 6-second idle step (the upper bar stands half way for a while, however
# slowly the screen is sampled) and a quick test at the source's 230 V,
# 50 A and unity power factor.
sed -i '/<test-pattern>/,/<\/test-pattern>/c\
  <test-pattern>\
    <step type="idle" voltage="230" current="50" duration="12"/>\
    <step type="set-rtc"/>\
    <step type="idle" voltage="230" current="50" duration="6"/>\
    <step type="quick" voltage="230" current="50" phase="0"/>\
  </test-pattern>' "$run/calibration-config.xml"
start_calbench "$calbench"

mass=$(find_window $pid 'Brindlemark Quillon E-meter mass calibration')
[ -n "$mass" ] || { echo "mass-calibration window did not appear"; cat "$scratch/calbench.err"; exit 1; }
wait_for 30 is_hue "$mass" 212 18 green || { echo "meter 1 never answered"; exit 1; }

# Points on the bars: the upper one at a quarter and at three quarters, the
# lower one in the middle. A point has moved when its colour left the empty
# bar's colour.
points="154,405 441,405 297,420"
pixels() {
  xdotool windowraise "$mass"
  sleep 0.2
  import -window "$mass" "$scratch/mass.png"
  for p in $points; do
    /usr/bin/convert "$scratch/mass.png" -format "%[fx:int(255*p{$p}.r)],%[fx:int(255*p{$p}.g)],%[fx:int(255*p{$p}.b)] " info:
  done
}
read -r -a empty <<<"$(pixels)"
# bars: one letter per point, F filled (moved) or e empty.
bars() {
  local now i state=""
  read -r -a now <<<"$(pixels)"
  for i in 0 1 2; do
    state+=$(awk -v a="${empty[$i]}" -v b="${now[$i]}" 'BEGIN { split(a, x, ","); split(b, y, ",")
      d = 0; for (k = 1; k <= 3; k++) d += (x[k] > y[k] ? x[k] - y[k] : y[k] - x[k]); print (d > 20 ? "F" : "e") }')
  done
  echo "$state"
}
[ "$(bars)" = eee ] || { echo "bars not empty before the run"; exit 1; }

click "$mass" 510 442
wait_for 30 log_has "Calibration started" || { echo "the run did not start"; exit 1; }

# While the run holds the meters, their calibration data cannot be asked
# for: both buttons say so at once instead of waiting.
click "$mass" 212 125
status=$(find_window $pid 'Meter status')
[ -n "$status" ] || { echo "no meter status window"; exit 1; }
busy="Meter is busy with a calibration run"
click "$status" 455 677
busy_window=$(find_window $pid 'Status')
[ -n "$busy_window" ] || { echo "Meter calibration factors did not answer"; exit 1; }
shot "$busy_window" status-busy
window_gone $pid 'Meter calibration factors' || { echo "the factors window opened during the run"; exit 1; }
keys "$busy_window" Return
wait_for 10 window_gone $pid 'Status'
errors=$(click "$status" 747 677; find_window $pid 'Meter error')
click "$errors" 507 357
[ -n "$(find_window $pid 'Status')" ] || { echo "Update meter did not answer"; exit 1; }
[ "$(grep -cxF "$busy" "$run/cal-log.txt")" = 2 ] || { echo "busy messages not logged"; exit 1; }
keys "$(find_window $pid 'Status')" Return

seen=""
shot_taken=""
until log_has "Calibration failed - no meter calibrated"; do
  state=$(bars)
  case " $seen " in *" $state "*) ;; *) seen+=" $state" ;; esac
  if [ -z "$shot_taken" ] && [ "$state" = FeF ]; then
    shot "$mass" mass-calibration-run
    shot_taken=yes
  fi
  [ $SECONDS -lt 300 ] || { echo "the run did not complete (bars seen:$seen)"; tail -20 "$run/cal-log.txt"; exit 1; }
done
# The end: upper bar full, lower bar emptied.
end_state() { [ "$(bars)" = FFe ]; }
wait_for 10 end_state || { echo "bars at the end: $(bars)"; exit 1; }
case "$seen" in *eeF*|*FeF*) ;; *) echo "the lower bar never moved (bars seen:$seen)"; exit 1 ;; esac
case "$seen" in *Fe?*) ;; *) echo "the upper bar never stood part way (bars seen:$seen)"; exit 1 ;; esac
shot "$mass" mass-calibration-complete

# "Start calibration" is shown again: the same place starts a new run,
# then, swapped to "Stop calibration", stops it.
click "$mass" 510 442
wait_for 30 bash -c "[ \$(grep -cx 'Calibration started' '$run/cal-log.txt') = 2 ]" ||
  { echo "Start calibration was not back after the run"; exit 1; }
click "$mass" 510 442
wait_for 60 log_has "Calibration stopped" || { echo "Stop calibration did not stop the second run"; exit 1; }

keys "$mass" Escape
status=0
wait $pid || status=$?
[ $status -eq 0 ] || { echo "calbench exited with $status"; exit 1; }
echo "run complete, bars seen:$seen"
