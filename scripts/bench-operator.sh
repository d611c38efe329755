# Sourced by scripts and tests that drive calbench's windows as an operator
# would, with xdotool on an X server without a window manager. New windows
# open at the top left, over the mass-calibration window, so each one this
# opens is moved aside first.

# find_window <title>: waits for a visible window with that exact title.
find_window() {
  timeout 60 xdotool search --sync --onlyvisible --name "^$1\$" | head -1
}

# status_aside: moves a status message window (it opens at the top left,
# over the mass-calibration window's buttons) to the lower right, where it
# stays readable, as an operator would drag it out of the way.
status_aside() {
  local w
  for w in $(xdotool search --onlyvisible --name '^Status$' 2>/dev/null || true); do
    xdotool windowmove --sync "$w" 640 880 || true
  done
}

# click <window> <x> <y>
click() {
  status_aside
  xdotool mousemove --window "$1" "$2" "$3" click 1
}

# operator_start_generator <run dir>: in the generator's settings switches on
# the currents of phases B and C besides A, applies them, presses "Start
# generator" and waits until the control thread has started the generator.
operator_start_generator() {
  local run=$1 mass status update
  mass=$(find_window "Brindlemark Quillon E-meter mass calibration")
  [ -n "$mass" ] || { echo "no mass-calibration window"; return 1; }
  click "$mass" 87 60
  status=$(find_window "Generator status")
  xdotool windowmove --sync "$status" 620 0
  click "$status" 377 487
  update=$(find_window "Generator update")
  xdotool windowmove --sync "$update" 620 0
  click "$update" 240 67
  click "$update" 355 67
  click "$update" 487 497
  click "$mass" 365 442
  local end=$((SECONDS + 120))
  until grep -q "Generator started" "$run/cal-log.txt"; do
    [ $SECONDS -lt $end ] || { echo "the generator did not start"; return 1; }
    sleep 0.5
  done
}

# operator_start_calibration: presses "Start calibration".
operator_start_calibration() {
  local mass
  mass=$(find_window "Brindlemark Quillon E-meter mass calibration")
  click "$mass" 510 442
}
