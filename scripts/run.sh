#!/bin/bash
# Builds calbench and runs it on a simulated bench in ./run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target calbench >/dev/null

mkdir -p run
cp -n examples/calibration-config.xml run/ 2>/dev/null || true
cd run
exec ../build/calbench "$@"
