#!/usr/bin/env bash
# Model runtime benchmark on a random model of the real Qwen3-1.7B shape (MLX 4-bit, group 64).
# Writes the model once into build/bench-qwen3-1.7b (about 1 GB), then runs bench_runtime.
# Usage: bash bench/runtime.sh [PROMPT_TOKENS] [GEN_TOKENS]
set -euo pipefail
cd "$(dirname "$0")/.."
model=build/bench-qwen3-1.7b
if [ ! -f "$model/model.safetensors" ]; then
  /usr/bin/python3 tests/tools/tiny_qwen3.py "$model" --shape 1.7b --group-size 64 --seed 1
fi
ninja -C build bench_runtime >/dev/null
echo "load before: $(uptime)"
build/bench_runtime "$model" "${1:-256}" "${2:-64}"
echo "load after: $(uptime)"
