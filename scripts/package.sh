#!/bin/bash
# Builds calbench's Debian package and checks it as a laboratory's bench PC
# would take it: lintian must report no error; the desktop entry passes
# desktop-file-validate; the package installs with
# apt-get; benchsim and calbench from the installed paths (not the build
# tree) complete a headless calibration of two virtual meters in a run
# directory of their own; `man calbench` shows the page; the package
# removes cleanly. Installs what it needs first; needs root (or sudo) to
# install and remove the package. Leaves the package in build-package/.
# With --build-only, only builds the package and runs lintian and the
# desktop entry's validator.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
bash scripts/install-deps.sh
bash scripts/install-deps.sh package
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# Debian's hardening flags, all of them (bind-now included).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
export CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
export CFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)"
export LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DCALBENCH_TESTS=OFF -DCALBENCH_BENCHMARKS=OFF >/dev/null
nice cmake --build build-package -j"$(nproc)" >/dev/null
rm -f build-package/calbench_*.deb
(cd build-package && cpack -G DEB >/dev/null)
deb=$(ls "$top"/build-package/calbench_*.deb)
echo "=== $(basename "$deb")"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'

echo "=== lintian"
lintian_out=$(lintian --tag-display-limit 0 "$deb" 2>&1 || true)
echo "${lintian_out:-no tags}"
if grep -q '^E:' <<<"$lintian_out"; then
  echo "lintian reports errors"
  exit 1
fi

echo "=== desktop-file-validate"
# The entry the package installs under /usr/share/applications.
desktop-file-validate docs/calbench.desktop || { echo "the desktop entry is not valid"; exit 1; }
echo "docs/calbench.desktop is valid"
[ "${1:-}" = --build-only ] && exit 0

echo "=== install"
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$deb" >/dev/null
for f in /usr/bin/calbench /usr/bin/benchsim /usr/bin/calbench-report /usr/share/applications/calbench.desktop \
  /usr/share/icons/hicolor/128x128/apps/calbench.png /usr/share/doc/calbench/calibration-config.xml \
  /usr/share/man/man1/calbench.1.gz; do
  [ -e "$f" ] || { echo "not installed: $f"; exit 1; }
done
man calbench 2>/dev/null | grep -q "calbench" || { echo "man calbench shows no page"; exit 1; }
echo "man calbench: $(man calbench 2>/dev/null | grep -A1 '^NAME' | tail -1 | sed 's/^ *//')"

echo "=== a headless calibration from the installed programs"
work=$(mktemp -d "${TMPDIR:-/tmp}/calbench-installed-XXXXXX")
# The private X server and the operator's clicks come from the test
# helpers; the programs are the installed ones, found on the PATH.
(
  cd "$work"
  source "$top/tests/support/xvfb.sh"
  source "$top/scripts/bench-operator.sh"
  run=$work/run
  [ "$(command -v benchsim)" = /usr/bin/benchsim ] && [ "$(command -v calbench)" = /usr/bin/calbench ]
  benchsim --meters 2 --dir "$run" >"$work/benchsim.log" 2>&1 &
  cleanup_pids+=($!)
  wait_for 30 test -f "$run/calibration-config.xml" || { cat "$work/benchsim.log"; exit 1; }
  (cd "$run" && exec calbench) >"$work/calbench.out" 2>&1 &
  cleanup_pids+=($!)
  operator_start_generator "$run"
  operator_start_calibration
  wait_for 900 grep -q "Calibration complete\|Calibration failed" "$run/cal-log.txt" ||
    { echo "the run did not end"; tail -20 "$run/cal-log.txt"; exit 1; }
  grep -q "Calibration complete" "$run/cal-log.txt" || { grep "Calibration failed" "$run/cal-log.txt"; exit 1; }
  (cd "$run" && calbench-report last >/dev/null)
  calbench-report --database "$run/calbench-results.sqlite"
  echo "calibration complete; report written: $(cd "$run" && ls calbench-run-*)"
)
rm -rf "$work"

echo "=== remove"
DEBIAN_FRONTEND=noninteractive $sudo apt-get remove -y -qq calbench >/dev/null
left=$(dpkg-query -W -f='${Status}' calbench 2>/dev/null || true)
case $left in *installed*) [[ $left == *not-installed* ]] || { echo "calbench still installed: $left"; exit 1; } ;; esac
for f in /usr/bin/calbench /usr/bin/benchsim /usr/bin/calbench-report /usr/share/doc/calbench \
  /usr/share/man/man1/calbench.1.gz /usr/share/applications/calbench.desktop; do
  [ ! -e "$f" ] || { echo "left behind: $f"; exit 1; }
done
echo "removed cleanly"
