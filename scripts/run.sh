#!/usr/bin/env bash
# Installs what is missing, builds and starts the service at http://127.0.0.1:8765.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
exec ./build/nimbrel serve "$@"
