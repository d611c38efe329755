#!/bin/bash
# Builds the libFuzzer targets with clang (the code under test instrumented
# too, under AddressSanitizer and UndefinedBehaviorSanitizer) and runs each
# for RUNS executions (10 million unless set), one after the other, on
# inputs of up to MAX_LEN bytes (4096 unless set):
#   bash scripts/fuzz.sh                 every target
#   RUNS=100000 bash scripts/fuzz.sh pts-reply star-reply
# Each target grows a working corpus in build-fuzz/corpus-<target>, started
# from its seed corpus in tests/fuzz; a crashing input is kept in
# build-fuzz/findings-<target>/ and belongs in the seed corpus once fixed.
# Ends with one line a target: executions, coverage and findings.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
command -v clang++ >/dev/null || {
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends clang >/dev/null
}

runs=${RUNS:-10000000}
max_len=${MAX_LEN:-4096}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=($(sed -n 's/^calbench_fuzz_target(\(.*\))$/\1/p' tests/fuzz/CMakeLists.txt))

dir=build-fuzz
cmake -S . -B $dir -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DCALBENCH_FUZZERS=ON \
  -DCALBENCH_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ids=("${targets[@]//-/_}")
cmake --build $dir -j"$(nproc)" --target "${ids[@]/#/fuzz_}" >/dev/null

summary=()
status=0
for t in "${targets[@]}"; do
  id=${t//-/_}
  corpus=$dir/corpus-$t findings=$dir/findings-$t
  mkdir -p "$corpus" "$findings"
  echo "=== $t: $runs executions"
  # Lines of the mixed reference are read up to 32 KiB: the seed corpus
  # holds the over-long ones, the fuzzer mutates shorter inputs.
  set +e
  "$dir/tests/fuzz/fuzz_$id" -runs="$runs" -max_len="$max_len" -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" "tests/fuzz/corpus-$t" >"$dir/fuzz-$t.log" 2>&1
  rc=$?
  set -e
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$dir/fuzz-$t.log" | tail -n 1)
  executed=$(grep -oE '^stat::number_of_executed_units: [0-9]+' "$dir/fuzz-$t.log" | grep -oE '[0-9]+$' || echo 0)
  coverage=$(sed -nE 's/.* cov: ([0-9]+) .*/\1/p' <<<"$done_line")
  found=$(find "$findings" -type f | wc -l)
  [ $rc -eq 0 ] && [ "$found" -eq 0 ] || status=1
  summary+=("$(printf '%-16s %12s executions  %5s edges  %d findings  (exit %d)' "$t" "$executed" "${coverage:-?}" "$found" $rc)")
done
printf '%s\n' "${summary[@]}"
exit $status
