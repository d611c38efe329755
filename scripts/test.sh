#!/bin/bash
# Builds calbench, benchsim and every test three times and runs the suite in
# each build: plainly (every test), with AddressSanitizer +
# UndefinedBehaviorSanitizer (every test but the plain-only whole runs), and
# with ThreadSanitizer (the tests labelled "threads": the control, meter,
# generator and reference threads and one whole run). Needs no display: GUI
# tests start their own X server.
# The builds run one after the other on every core; the three suites then
# run side by side. Most of their time is spent waiting on virtual
# instruments and whole runs on the bench, not computing, so together they
# take little longer than the longest of them alone. The long whole runs are
# scheduled first and the short tests fill the time beside them.
# Named configurations run alone, for example
#   bash scripts/test.sh tsan
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test

jobs=$(nproc)
configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(plain asan tsan)
for config in "${configs[@]}"; do
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  case $config in
    plain) ;;
    asan) flags+=(-DCALBENCH_SANITIZE=ON -DCALBENCH_BENCHMARKS=OFF) ;;
    tsan) flags+=(-DCALBENCH_TSAN=ON -DCALBENCH_BENCHMARKS=OFF) ;;
    *) echo "unknown configuration $config (plain, asan, tsan)" >&2; exit 2 ;;
  esac
  echo "=== $config build"
  cmake -S . -B "build-test-$config" "${flags[@]}" >/dev/null
  cmake --build "build-test-$config" -j"$jobs" >/dev/null
done

# Tests at once in each suite: the plain one holds most of the whole runs.
parallel() {
  case $1 in
    plain) echo $((4 * jobs)) ;;
    *) echo $((2 * jobs)) ;;
  esac
}
pids=()
for config in "${configs[@]}"; do
  select=()
  [ "$config" = tsan ] && select=(-L threads)
  (cd "build-test-$config" &&
    ctest -j"$(parallel "$config")" "${select[@]}" --output-on-failure --timeout 1800 >ctest.log 2>&1) &
  pids+=($!)
done
echo "=== tests of ${configs[*]} running"
status=0
for i in "${!configs[@]}"; do
  wait "${pids[$i]}" || status=1
done
for config in "${configs[@]}"; do
  echo "=== $config tests"
  cat "build-test-$config/ctest.log"
done
exit $status
