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

# prompt_aside: moves the prompt window (it opens at the top left too) to
# the lower left; shown again later it stays there.
prompt_aside() {
  local w
  for w in $(xdotool search --onlyvisible --name '^Prompt$' 2>/dev/null || true); do
    xdotool windowmove --sync "$w" 0 880 || true
  done
}

# click <window> <x> <y>
click() {
  status_aside
  prompt_aside
  xdotool mousemove --window "$1" "$2" "$3" click 1
}

# controls_y <mass-calibration window>: the y of the row of "Update info",
# "Start generator" and "Start calibration", 49 px above the window's lower
# edge (the operator's name and the ambient temperature are the row below
# it, 19 px above the edge): the rows are a row of channels lower when the
# batch has a meter at position 25 or beyond.
controls_y() {
  local height
  height=$(xdotool getwindowgeometry "$1" | sed -n 's/.*Geometry: [0-9]*x//p')
  echo $((height - 49))
}

# operator_enter_name [name]: types the operator's name ("Bench operator"
# unless given) into the mass-calibration window's "Operator" field, over
# whatever it held; a run with an acceptance step needs one to start.
operator_enter_name() {
  local mass y
  mass=$(find_window "Brindlemark Quillon E-meter mass calibration")
  y=$(( $(controls_y "$mass") + 30 ))
  click "$mass" 185 "$y"
  xdotool key --window "$mass" ctrl+a BackSpace
  xdotool type --window "$mass" --delay 20 "${1:-Bench operator}"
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
  click "$mass" 365 "$(controls_y "$mass")"
  local end=$((SECONDS + 120))
  until grep -q "Generator started" "$run/cal-log.txt"; do
    [ $SECONDS -lt $end ] || { echo "the generator did not start"; return 1; }
    sleep 0.5
  done
}

# operator_answer_alerts <calbench pid>: as an operator who reads each alert
# and closes it (an alert is modal: while it is open the other windows take
# no click); runs until killed, one line on standard output per alert.
operator_answer_alerts() {
  local pid=$1 w
  while kill -0 "$pid" 2>/dev/null; do
    for w in $(xdotool search --all --onlyvisible --pid "$pid" --name '^$' 2>/dev/null || true); do
      xdotool key --window "$w" Return 2>/dev/null && echo "alert closed"
    done
    sleep 2
  done
}

# operator_start_calibration: enters the operator's name, then presses
# "Start calibration".
operator_start_calibration() {
  local mass
  operator_enter_name
  mass=$(find_window "Brindlemark Quillon E-meter mass calibration")
  click "$mass" 510 "$(controls_y "$mass")"
}

# operator_answer_prompts <run dir>: at a bench whose source is set by hand,
# answers each prompt as the operator would: reads what calbench asks for
# from the run log ("Prompt - ..."), sets it on benchsim's virtual source
# through the control file (phase A only; the range offered for the
# current is the one selected), then presses "Continue". Runs until killed;
# start it in the background as soon as calbench runs, and start the
# generator once the start-up prompts are answered (operator_prompts_done).
operator_answer_prompts() {
  local run=$1 seen=0 volts=0 amps=0 degrees=0 hertz=50 range=0 prompt w
  local -a prompts
  while :; do
    mapfile -t prompts < <(sed -n 's/^Prompt - //p' "$run/cal-log.txt" 2>/dev/null)
    while [ "$seen" -lt "${#prompts[@]}" ]; do
      prompt=${prompts[$seen]}
      seen=$((seen + 1))
      case $prompt in
        "Set the generator voltage to "*V.) volts=${prompt#Set the generator voltage to }; volts=${volts%V.} ;;
        "Turn the generator voltage off.") volts=0 ;;
        "Set current to "*)
          amps=$(sed -E 's/^Set current to ([0-9.]+)A .*/\1/' <<<"$prompt")
          range=$(sed -E 's/.* of ([0-9.]+)A\)\.$/\1/' <<<"$prompt") ;;
        "Turn the generator current off.") amps=0 range=0 ;;
        "Set the generator phase to "*deg.) degrees=${prompt#Set the generator phase to }; degrees=${degrees%deg.} ;;
        "Set the generator freq. to "*Hz.) hertz=${prompt#Set the generator freq. to }; hertz=${hertz%Hz.} ;;
        *) echo "operator: a prompt I cannot answer: $prompt" >&2 ;;
      esac
      printf '%s\n' "# Set by hand at the source, as the prompts asked." \
        "voltage.1 = $volts" "current.1 = $amps" "angle.1 = $degrees" "on.1 = 1" \
        "voltage.2 = 0" "current.2 = 0" "on.2 = 0" "voltage.3 = 0" "current.3 = 0" "on.3 = 0" \
        "frequency = $hertz" "current-range = $range" >"$run/control.new"
      mv "$run/control.new" "$run/control"
      sleep 1
      w=$(find_window "Prompt")
      [ -n "$w" ] && click "$w" 565 82
    done
    sleep 0.5
  done
}

# operator_prompts_done <run dir>: waits until the hand-set source's start-up
# settings are confirmed (its last block, the frequency, is recorded).
operator_prompts_done() {
  local end=$((SECONDS + 120))
  until grep -q "Generator frequency set to" "$1/cal-log.txt" 2>/dev/null; do
    [ $SECONDS -lt $end ] || { echo "the start-up prompts were not answered"; return 1; }
    sleep 0.5
  done
}
