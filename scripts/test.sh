#!/usr/bin/env bash
# Installs what is missing, builds and runs every test (unit, service and browser tests).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
status=0
(cd build && ctest --output-on-failure -j "$(nproc)") || status=1
for t in tests/e2e/run.sh tests/tokenizer/run.sh tests/scale/run.sh; do
  if [ -x "$t" ]; then bash "$t" || status=1; fi
done
exit $status
