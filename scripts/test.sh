#!/bin/bash
# Builds calbench, benchsim and every test twice, plainly and with
# AddressSanitizer + UndefinedBehaviorSanitizer, and runs the whole suite in
# both builds. Needs no display: GUI tests start their own X server.
# Tests run two per core: the long whole-run tests mostly wait on the bench
# (they are scheduled first), and the short ones fill the time beside them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
status=0
for config in plain asan; do
  dir=build-test-$config
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  [ $config = asan ] && flags+=(-DCALBENCH_SANITIZE=ON -DCALBENCH_BENCHMARKS=OFF)
  echo "=== $config build"
  cmake -S . -B "$dir" "${flags[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs" >/dev/null
  echo "=== $config tests"
  (cd "$dir" && ctest -j"$((2 * jobs))" --output-on-failure --timeout 1800) || status=1
done
exit $status
