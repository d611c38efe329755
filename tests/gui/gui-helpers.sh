# Sourced by the GUI tests after tests/support/xvfb.sh: finding, clicking,
# checking and photographing calbench's windows, and a benchsim bench.

# find_window <pid> <exact title>: the visible window of that process with
# that title (empty for the untitled ones), waiting up to 30 s.
find_window() {
  timeout 30 xdotool search --all --sync --onlyvisible --pid "$1" --name "^$2\$" | head -1
}

# window_gone <pid> <exact title>: true once no such window is visible.
window_gone() {
  ! xdotool search --all --onlyvisible --pid "$1" --name "^$2\$" >/dev/null 2>&1
}

# Without a window manager every window opens at the same place: each
# action raises its window first, so the pointer lands on it.

# click <window> <x> <y>: a left click at window coordinates.
click() {
  xdotool windowraise "$1" mousemove --window "$1" "$2" "$3" click 1
}

# typein <window> <x> <y> <text>: replaces the text of the field at x, y
# and leaves the field with Tab (the keyboard focus follows the pointer).
typein() {
  xdotool windowraise "$1" mousemove --window "$1" "$2" "$3" click 1 key ctrl+a BackSpace type "$4"
  xdotool key Tab
}

# keys <window> <key>...: keys to the window.
keys() {
  local w=$1; shift
  xdotool windowraise "$w" mousemove --window "$w" 5 5 key "$@"
}

# expect_size <window> <W>x<H> <what>
expect_size() {
  local size
  size=$(xdotool getwindowgeometry "$1" | sed -n 's/.*Geometry: //p')
  [ "$size" = "$2" ] || { echo "$3: size $size, expected $2"; return 1; }
}

# shot <window> <name>: raises the window and captures it as
# $scratch/<name>.png, and into $CALBENCH_SCREENSHOTS when that is set.
shot() {
  xdotool windowraise "$1"
  sleep 0.3 # let the server finish drawing what the raise exposed
  import -window "$1" "$scratch/$2.png"
  if [ -n "${CALBENCH_SCREENSHOTS:-}" ]; then
    mkdir -p "$CALBENCH_SCREENSHOTS"
    cp "$scratch/$2.png" "$CALBENCH_SCREENSHOTS/$2.png"
  fi
}

# hue <window> <x> <y>: green, red, yellow or plain (grey and white) for
# the pixel at window coordinates; the plastic boxes shade their colours.
hue() {
  xdotool windowraise "$1"
  import -window "$1" "$scratch/hue.png"
  /usr/bin/convert "$scratch/hue.png" -format "%[fx:int(255*p{$2,$3}.r)] %[fx:int(255*p{$2,$3}.g)] %[fx:int(255*p{$2,$3}.b)]" info: |
    awk '{ r = $1; g = $2; b = $3
           if (g - r > 40 && g - b > 40) print "green"
           else if (r - g > 40 && r - b > 40) print "red"
           else if (r - b > 40 && g - b > 40) print "yellow"
           else print "plain" }'
}

# is_hue <window> <x> <y> <hue>: for wait_for.
is_hue() {
  [ "$(hue "$1" "$2" "$3")" = "$4" ]
}

# start_bench <benchsim> <options...>: a simulated bench in $scratch/run with
# the manual source and reference; sets bench_args to the calbench options
# that give the manual reference the simulated source's readings.
start_bench() {
  local benchsim=$1; shift
  run="$scratch/run"
  "$benchsim" --source manual -d "$run" "$@" >"$scratch/bench.out" 2>&1 &
  cleanup_pids+=($!)
  wait_for 30 grep -q "benchsim: ready" "$scratch/bench.out" || { cat "$scratch/bench.out"; return 1; }
  bench_args=$(sed -n 's/.*with: calbench //p' "$scratch/bench.out")
}

# start_calbench <calbench>: calbench in the bench's directory; sets pid.
start_calbench() {
  (cd "$run" && exec "$1" $bench_args) >"$scratch/calbench.out" 2>"$scratch/calbench.err" &
  pid=$!
  cleanup_pids+=($pid)
}

# log_has <text>: a whole line of the run log.
log_has() {
  grep -qxF "$1" "$run/cal-log.txt"
}
