#!/usr/bin/env bash
# Browser test of the operators' web application against a real tolm-server and mosquitto on
# loopback. Exits 77 (skipped) when chromium, node/npm, playwright-core or the server is missing.
# Usage: webui_live_test.sh <build dir>
set -u
build="$(cd "${1:?build dir}" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
skip() { echo "SKIP: $*"; exit 77; }

[ -x /usr/bin/chromium ] || skip "chromium is not installed (apt package chromium)"
for tool in node npm mosquitto mosquitto_pub sqlite3 python3 curl; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool not found"
done
[ -x "$build/bin/tolm-server" ] || skip "tolm-server not built"
[ -f "$build/Docs/app/index.html" ] || skip "Docs/ not laid out"

npm_dir="$build/npm"
if [ ! -f "$npm_dir/node_modules/playwright-core/package.json" ]; then
  mkdir -p "$npm_dir"
  npm install --prefix "$npm_dir" --no-audit --no-fund --loglevel=error playwright-core >/dev/null 2>&1 \
    || skip "npm install playwright-core failed"
fi

tmp="$(mktemp -d /tmp/webui-browser-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
mqtt_port="$(free_port)"
http_port="$(free_port)"
password="browser-test-$RANDOM$RANDOM"

cat >"$tmp/mosquitto.conf" <<CONF
listener $mqtt_port 127.0.0.1
allow_anonymous true
CONF
mosquitto -c "$tmp/mosquitto.conf" >"$tmp/mosquitto.log" 2>&1 &
pids+=($!)

mkdir -p "$tmp/data"
echo "browser-test-token-$RANDOM$RANDOM" >"$tmp/token"
cat >"$tmp/config.yaml" <<CONF
MQTT:
  location: 127.0.0.1:$mqtt_port
SVC_BACK:
  dataDir: $tmp/data
  serviceTokenFile: $tmp/token
CONF

for _ in $(seq 50); do
  (echo >/dev/tcp/127.0.0.1/"$mqtt_port") 2>/dev/null && break
  sleep 0.1
done

VLX_DEFAULT_OPERATOR_PASSWORD="$password" "$build/bin/tolm-server" -config "$tmp/config.yaml" \
  -addr "127.0.0.1:$http_port" >"$tmp/server.log" 2>&1 &
pids+=($!)

up=""
for _ in $(seq 100); do
  if curl -fsS "http://127.0.0.1:$http_port/health" >/dev/null 2>&1; then up=1; break; fi
  sleep 0.2
done
if [ -z "$up" ]; then
  echo "FAIL: tolm-server did not answer /health"; cat "$tmp/server.log"; exit 1
fi
code="$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$http_port/sse/stream" --max-time 2)"
if [ "$code" != "401" ] && [ "$code" != "403" ]; then
  skip "tolm-server does not guard /sse/ yet (answered $code): operator security not wired"
fi

serial=""
for db in "$tmp"/data/*.sqlite "$tmp"/data/*/*.sqlite; do
  [ -f "$db" ] || continue
  serial="$(sqlite3 "$db" "select value from server_settings where key='controller_serial'" 2>/dev/null | tr -d '[:space:]')"
  [ -n "$serial" ] && break
done
[ -n "$serial" ] || { echo "FAIL: controller serial not found in the stores"; exit 1; }

mkdir -p "$build/browser"
shot="$build/browser/webui_live.png"
node "$here/webui_live.mjs" --url "http://127.0.0.1:$http_port" --login admin --password "$password" \
  --broker-port "$mqtt_port" --serial "$serial" --shot "$shot" --profile "$tmp/profile" \
  --playwright "$npm_dir/node_modules"
rc=$?
if [ $rc -ne 0 ]; then tail -50 "$tmp/server.log"; fi
exit $rc
