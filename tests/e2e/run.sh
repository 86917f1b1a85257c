#!/usr/bin/env bash
# Browser tests of the web front end: starts the real service on a free port with a
# fresh data folder, drives Debian's Chromium through playwright-core, stops the service.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
bin="${NIMBREL_BIN:-$root/build/nimbrel}"
if [ ! -x "$bin" ]; then echo "e2e: $bin is missing, build first" >&2; exit 1; fi
for tool in node npm curl; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool is missing" >&2; exit 1; }
done
if [ ! -x /usr/bin/chromium ]; then echo "e2e: /usr/bin/chromium is missing" >&2; exit 1; fi

cd "$here"
if [ -f package-lock.json ]; then npm ci --no-audit --no-fund --loglevel=error >/dev/null || exit 1
else npm install --no-audit --no-fund --loglevel=error >/dev/null || exit 1; fi

work="$(mktemp -d "${TMPDIR:-/tmp}/nimbrel-e2e.XXXXXX")"
mkdir -p "$work/data" "$work/tmp" "$here/artifacts"
cp "$root/data/demo_sample.json" "$work/data/"
free_port() { node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }
# Waits up to 15 s for URL to answer; gives up at once when the service's process PID has ended.
wait_for_service() {
  local url=$1 pid=$2
  for _ in $(seq 1 150); do
    curl -fsS -o /dev/null "$url" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
port="$(free_port)"
secret() { od -An -N12 -tx1 /dev/urandom | tr -d ' \n'; }
# The offline recognizer's lexicon is built into the source tree by install-deps.sh;
# the fresh data folder does not hold it.
ner_lexicon="${NIMBREL_NER_LEXICON:-$root/data/ner/lexicon.bin}"
admin_password="adm-$(secret)"
telemetry_token="tel-$(secret)"

# Every outside service points at a closed local port: the tests never reach the network,
# and the cloud engine fails at once, which is what the demo fallback is for.
env -u NIMBREL_DESKTOP \
  NIMBREL_HOST=127.0.0.1 NIMBREL_PORT="$port" NIMBREL_DATA_DIR="$work/data" TMPDIR="$work/tmp" \
  NIMBREL_ADMIN_PASSWORD="$admin_password" TELEMETRY_TOKEN="$telemetry_token" \
  NIMBREL_NER_LEXICON="$ner_lexicon" \
  GIGACHAT_CREDENTIALS= GIGACHAT_OAUTH_URL=http://127.0.0.1:9/ GIGACHAT_API_URL=http://127.0.0.1:9/ \
  OLLAMA_URL=http://127.0.0.1:9 NIMBREL_TELEMETRY_URL= NIMBREL_TELEMETRY_TOKEN= \
  "$bin" serve >"$work/server.log" 2>&1 &
pid=$!
hub_pid=""
desk_pid=""
judge_pid=""
cleanup() {
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  # The desktop service runs in its own session (with its D-Bus and keyring): end all of it.
  [ -n "$desk_pid" ] && kill -- "-$desk_pid" 2>/dev/null && wait "$desk_pid" 2>/dev/null
  [ -n "$hub_pid" ] && kill "$hub_pid" 2>/dev/null && wait "$hub_pid" 2>/dev/null
  [ -n "$judge_pid" ] && kill "$judge_pid" 2>/dev/null && wait "$judge_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

if ! wait_for_service "http://127.0.0.1:$port/app" "$pid"; then
  echo "e2e: the service did not start" >&2
  cat "$work/server.log" >&2
  exit 1
fi

# The desktop build's service: its own home folder, a private D-Bus session with an unlocked
# keyring as the credential store, and a fake model hub for the downloads.
mkdir -p "$work/home" "$work/run" "$work/desk-tmp"
chmod 700 "$work/run"
hub_port_file="$work/hub-port"
python3 "$here/fake_hub.py" 4 >"$hub_port_file" 2>"$work/hub.log" &
hub_pid=$!
for _ in $(seq 1 50); do [ -s "$hub_port_file" ] && break; sleep 0.1; done
hub_port="$(head -n1 "$hub_port_file")"
desk_port="$(free_port)"
env -u DBUS_SESSION_BUS_ADDRESS \
  HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/home/.local/share" \
  NIMBREL_DESKTOP=1 NIMBREL_HOST=127.0.0.1 NIMBREL_PORT="$desk_port" NIMBREL_DATA_DIR="$work/data" \
  TMPDIR="$work/desk-tmp" NIMBREL_NER_LEXICON="$ner_lexicon" HF_ENDPOINT="http://127.0.0.1:$hub_port" \
  HF_HOME= HF_HUB_CACHE= HF_TOKEN= NIMBREL_ADAPTERS_URL="http://127.0.0.1:9" \
  GIGACHAT_CREDENTIALS= GIGACHAT_SCOPE= GIGACHAT_OAUTH_URL=http://127.0.0.1:9/ GIGACHAT_API_URL=http://127.0.0.1:9/ \
  OLLAMA_URL=http://127.0.0.1:9 NIMBREL_TELEMETRY_URL= NIMBREL_TELEMETRY_TOKEN= \
  setsid dbus-run-session -- sh -c 'printf e2e | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1; exec "$0" serve' "$bin" \
  >"$work/desktop.log" 2>&1 &
desk_pid=$!
if ! wait_for_service "http://127.0.0.1:$desk_port/api/config" "$desk_pid" || [ -z "$hub_port" ]; then
  echo "e2e: the desktop service or the fake hub did not start" >&2
  cat "$work/desktop.log" "$work/hub.log" >&2
  exit 1
fi

# One more desktop-mode service with a home folder of its own, for the local model's checks: the
# judge's test puts tiny models there (the catalogue looks for them under ~/.nimbrel), apart from
# the catalogue and downloads of the other desktop service. No keyring: the model id is all it reads.
judge_home="$work/judge-home"
mkdir -p "$judge_home" "$work/judge-data" "$work/judge-tmp"
cp "$root/data/demo_sample.json" "$work/judge-data/"
judge_port="$(free_port)"
env -u HF_HUB_CACHE -u HF_HOME -u DBUS_SESSION_BUS_ADDRESS \
  HOME="$judge_home" NIMBREL_DESKTOP=1 \
  NIMBREL_HOST=127.0.0.1 NIMBREL_PORT="$judge_port" NIMBREL_DATA_DIR="$work/judge-data" TMPDIR="$work/judge-tmp" \
  NIMBREL_NER_LEXICON="$ner_lexicon" HF_ENDPOINT=http://127.0.0.1:9 NIMBREL_ADAPTERS_URL=http://127.0.0.1:9 \
  GIGACHAT_CREDENTIALS= GIGACHAT_OAUTH_URL=http://127.0.0.1:9/ GIGACHAT_API_URL=http://127.0.0.1:9/ \
  OLLAMA_URL=http://127.0.0.1:9 NIMBREL_TELEMETRY_URL= NIMBREL_TELEMETRY_TOKEN= \
  "$bin" serve >"$work/judge-server.log" 2>&1 &
judge_pid=$!
if ! wait_for_service "http://127.0.0.1:$judge_port/api/config" "$judge_pid"; then
  echo "e2e: the local-model service did not start" >&2
  cat "$work/judge-server.log" >&2
  exit 1
fi

NIMBREL_E2E_DESKTOP_URL="http://127.0.0.1:$desk_port" \
NIMBREL_E2E_DESKTOP_HOME="$work/home" \
NIMBREL_E2E_JUDGE_URL="http://127.0.0.1:$judge_port" \
NIMBREL_E2E_JUDGE_HOME="$judge_home" \
NIMBREL_E2E_URL="http://127.0.0.1:$port" \
NIMBREL_E2E_ADMIN_PASSWORD="$admin_password" \
NIMBREL_E2E_TELEMETRY_TOKEN="$telemetry_token" \
NIMBREL_E2E_ARTIFACTS="$here/artifacts" \
  node --test --test-concurrency=1 ${NIMBREL_E2E_ONLY:+--test-name-pattern="$NIMBREL_E2E_ONLY"} "$here"/${NIMBREL_E2E_FILES:-*}.test.mjs
status=$?
if [ "$status" != 0 ]; then
  echo "---- service log ----" >&2
  tail -n 50 "$work/server.log" >&2
  echo "---- desktop service log ----" >&2
  tail -n 30 "$work/desktop.log" >&2
  echo "---- local-model service log ----" >&2
  tail -n 30 "$work/judge-server.log" >&2
fi
exit "$status"
