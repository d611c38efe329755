#!/bin/bash
# Builds calbench, benchsim and every test twice, plainly and with
# AddressSanitizer + UndefinedBehaviorSanitizer, and runs the whole suite in
# both builds. Needs no display: GUI tests start their own X server.
# Tests run two per core: the long whole-run tests mostly wait on the bench
# (they are scheduled first), and the short ones fill the time beside them.
# Named configurations run instead of the two: "tsan" builds with
# ThreadSanitizer and runs the tests labelled "threads" (the control,
# meter, generator and reference threads and one whole run), for example
#   bash scripts/test.sh tsan
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
status=0
configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(plain asan)
for config in "${configs[@]}"; do
  dir=build-test-$config
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  select=()
  case $config in
    plain) ;;
    asan) flags+=(-DCALBENCH_SANITIZE=ON -DCALBENCH_BENCHMARKS=OFF) ;;
    tsan) flags+=(-DCALBENCH_TSAN=ON -DCALBENCH_BENCHMARKS=OFF); select=(-L threads) ;;
    *) echo "unknown configuration $config (plain, asan, tsan)" >&2; exit 2 ;;
  esac
  echo "=== $config build"
  cmake -S . -B "$dir" "${flags[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs" >/dev/null
  echo "=== $config tests"
  (cd "$dir" && ctest -j"$((2 * jobs))" "${select[@]}" --output-on-failure --timeout 1800) || status=1
done
exit $status
