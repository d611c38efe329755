#!/bin/bash
# calbench against benchsim meters under Xvfb: every window opens from its
# button with its title and size, a channel button fills the meter status
# window for its slot, the generator buttons swap and set their requests,
# and the distributor password reaches the meters through "Update info".
# With CALBENCH_SCREENSHOTS set, the windows are also saved there.
set -euo pipefail
calbench=$(realpath "$1")
benchsim=$(realpath "$2")
here=$(dirname "$0")
source "$here/../support/xvfb.sh"
source "$here/gui-helpers.sh"

start_bench "$benchsim" --meters 2 --profile three,single
start_calbench "$calbench"

main=$(find_window $pid 'Brindlemark Quillon E-meter calibration control')
mass=$(find_window $pid 'Brindlemark Quillon E-meter mass calibration')
[ -n "$main" ] && [ -n "$mass" ] || { echo "main windows did not appear"; cat "$scratch/calbench.err"; exit 1; }
expect_size "$main" 611x223 "main window"
expect_size "$mass" 593x491 "mass-calibration window"
wait_for 30 is_hue "$mass" 212 18 green || { echo "meter 1 never answered"; exit 1; }
shot "$main" main-window
shot "$mass" mass-calibration

# opens <window> <x> <y> <title> <size> <name>: a click that opens a window.
opens() {
  click "$1" "$2" "$3"
  local w
  w=$(find_window $pid "$4")
  [ -n "$w" ] || { echo "window '$4' did not open"; return 1; }
  expect_size "$w" "$5" "window '$4'"
  opened=$w
  shot "$w" "$6"
}

opens "$mass" 87 120 'Generator status' 447x508 generator-status
opens "$opened" 377 487 'Generator update' 564x515 generator-update
opens "$mass" 87 250 'Reference meter readings' 685x524 reference-readings

# Channel 2 holds a single-phase meter: phase B of its status window stays
# blank; channel 1's three-phase meter fills phase B with coloured readings.
opens "$mass" 262 125 'Meter status' 815x694 meter-status-2
status=$opened
wait_for 30 is_hue "$status" 148 81 green || { echo "meter 2's voltage not shown"; exit 1; }
[ "$(hue "$status" 283 81)" = plain ] || { echo "meter 2 shows a phase B voltage"; exit 1; }
# The button hides and shows the window again: it comes back as a new window.
click "$mass" 212 125
new_status() {
  local w
  w=$(xdotool search --all --onlyvisible --pid $pid --name '^Meter status$' | head -1)
  [ -n "$w" ] && [ "$w" != "$status" ] && echo "$w"
}
wait_for 30 new_status || { echo "channel 1 did not show its meter"; exit 1; }
status=$(new_status)
meter_1_phase_b() {
  [ "$(hue "$status" 283 81)" != plain ]
}
wait_for 30 meter_1_phase_b || { echo "meter 1's phase B voltage not shown"; exit 1; }
wait_for 30 is_hue "$status" 148 81 green || true # a picture with settled readings, when they settle
shot "$status" meter-status

opens "$status" 292 677 'Meter events and consumption' 814x487 meter-consumption
opens "$status" 455 677 'Meter calibration factors' 515x342 meter-calibration-factors
opens "$status" 612 677 '' 523x457 meter-features
opens "$status" 747 677 'Meter error' 576x375 meter-errors

# The generator buttons: "Start generator" becomes "Stop generator" in the
# same place, so a second click there is a stop request.
click "$mass" 365 442
wait_for 30 log_has "Generator started" || { echo "no generator start"; exit 1; }
click "$mass" 365 442
wait_for 30 log_has "Generator stopped" || { echo "no generator stop"; exit 1; }

# The distributor password: an invalid one empties the field, a valid one
# stays and goes into the meters with the next information update.
field() {
  xdotool windowraise "$main"
  sleep 0.3 # let the server finish drawing what the raise exposed
  import -window "$main" "$scratch/main.png"
  /usr/bin/convert "$scratch/main.png" -crop 195x25+375+155 +repage "$scratch/$1.png"
}
field password-blank
typein "$main" 470 167 "1.2.3.70000"
field password-invalid
[ "$(compare -metric AE "$scratch/password-blank.png" "$scratch/password-invalid.png" null: 2>&1)" = 0 ] ||
  { echo "an invalid password stayed in its field"; exit 1; }
typein "$main" 470 167 "10.20.30.40"
field password-valid
[ "$(compare -metric AE "$scratch/password-blank.png" "$scratch/password-valid.png" null: 2>&1)" != 0 ] ||
  { echo "a valid password was emptied"; exit 1; }
click "$mass" 230 442
wait_for 120 log_has "Meter info update complete" || { echo "the information update did not end"; exit 1; }
log_has " 0: Distributor password is set" || { echo "the password did not reach meter 1"; exit 1; }
log_has " 1: Distributor password is set" || { echo "the password did not reach meter 2"; exit 1; }
# The password the operator typed is never written in clear.
! log_has "10.20.30.40" || { echo "the distributor password is in the log"; exit 1; }

keys "$main" Escape
status=0
wait $pid || status=$?
[ $status -eq 0 ] || { echo "calbench exited with $status"; exit 1; }
echo "windows opened, meter filled, requests set, password stored"
