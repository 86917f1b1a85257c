#!/usr/bin/env bash
# Two hosted instances sharing Redis and PostgreSQL (started here, in a temporary folder).
set -euo pipefail
cd "$(dirname "$0")"
exec python3 multi_instance_test.py
