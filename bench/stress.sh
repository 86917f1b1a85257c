#!/usr/bin/env bash
# Recall on the full generated sets (names × cases × forms, addresses from the element table,
# phones, identifiers in contexts); ctest runs a sample of each. Usage: bash bench/stress.sh
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x build/nimbrel_tests ] || bash scripts/build.sh
NIMBREL_STRESS_FULL=1 build/nimbrel_tests --gtest_filter='GeneratedRecall*' "$@"
