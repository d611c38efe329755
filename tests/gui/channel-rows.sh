#!/bin/bash
# The mass-calibration window's rows of channels under Xvfb, against 31
# benchsim meters of which meter 31 never answers: a batch within positions
# 1 to 24 keeps the three-row window; the whole batch gets a fourth row whose
# channel 31 shows its meter's failed link beside channel 30's good one, the
# channel buttons show their meters, and the run controls work below the row.
# With CALBENCH_SCREENSHOTS set, the 31-meter window is saved there.
set -euo pipefail
calbench=$(realpath "$1")
benchsim=$(realpath "$2")
here=$(dirname "$0")
source "$here/../support/xvfb.sh"
source "$here/gui-helpers.sh"

title='Brindlemark Quillon E-meter mass calibration'
start_bench "$benchsim" --meters 31 --set meter-31:silent
config="$run/calibration-config.xml"
cp "$config" "$scratch/all-31.xml"

# close_calbench: Escape on the window closes the program with status 0.
close_calbench() {
  keys "$mass" Escape
  local status=0
  wait $pid || status=$?
  [ $status -eq 0 ] || { echo "calbench exited with $status"; return 1; }
}

# Positions 1 to 24 only: the window of three rows, as ever.
sed '/<meter position="\(2[5-9]\|3[01]\)">/,/<\/meter>/d' "$scratch/all-31.xml" >"$config"
[ "$(grep -c '<meter position=' "$config")" = 24 ] || { echo "the 24-meter batch has no 24 meters"; exit 1; }
start_calbench "$calbench"
mass=$(find_window $pid "$title")
[ -n "$mass" ] || { echo "mass-calibration window did not appear"; cat "$scratch/calbench.err"; exit 1; }
expect_size "$mass" 593x491 "mass-calibration window of 24 meters"
close_calbench

# All 31: the fourth row below the third, the controls a row lower.
cp "$scratch/all-31.xml" "$config"
start_calbench "$calbench"
mass=$(find_window $pid "$title")
[ -n "$mass" ] || { echo "mass-calibration window did not appear"; cat "$scratch/calbench.err"; exit 1; }
expect_size "$mass" 593x621 "mass-calibration window of 31 meters"
# The comms lights of channels 30 and 31, the fourth row's last two.
wait_for 60 is_hue "$mass" 462 408 green || { echo "channel 30 never showed its meter answering"; exit 1; }
wait_for 60 is_hue "$mass" 512 408 red || { echo "channel 31 never showed its meter failing"; exit 1; }
[ "$(hue "$mass" 212 18)" = green ] || { echo "channel 1 does not show its meter answering"; exit 1; }
shot "$mass" mass-calibration-31

# The buttons of channels 30 and 31 show their meters: the status window's
# link box (red until a meter is shown) turns green for meter 30, then red
# for meter 31. Each button shows the window anew, as a new window.
status_link() {
  local w
  w=$(xdotool search --all --onlyvisible --pid $pid --name '^Meter status$' | head -1)
  [ -n "$w" ] && is_hue "$w" 792 15 "$1"
}
click "$mass" 462 515
wait_for 30 status_link green || { echo "channel 30 did not show its meter"; exit 1; }
click "$mass" 512 515
wait_for 30 status_link red || { echo "channel 31 did not show its meter"; exit 1; }

# "Start generator", moved down a row, still starts the generator.
click "$mass" 365 572
wait_for 30 log_has "Generator started" || { echo "no generator start from the moved button"; exit 1; }

close_calbench
echo "three rows for 24 meters, four for 31; channel 31 shows its meter"
