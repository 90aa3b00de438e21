#!/usr/bin/env bash
# Browser test of the operators' web application against the real tolm-server and a real mosquitto
# on loopback, in Debian's headless chromium driven by playwright-core.
# Exits 77 (skipped) only when chromium or Node.js/npm are not installed; anything else that is
# missing or goes wrong is a failure.
# Usage: webui_live_test.sh <build dir>
set -u
build="$(cd "${1:?build dir}" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

[ -x /usr/bin/chromium ] || skip "chromium is not installed (Debian package chromium)"
command -v node >/dev/null 2>&1 || skip "node is not installed (Debian package nodejs)"
command -v npm >/dev/null 2>&1 || skip "npm is not installed (Debian package npm)"

mosquitto_bin="$(command -v mosquitto || echo /usr/sbin/mosquitto)"
[ -x "$mosquitto_bin" ] || fail "mosquitto not found"
command -v mosquitto_pub >/dev/null 2>&1 || fail "mosquitto_pub not found"
[ -x "$build/bin/tolm-server" ] || fail "$build/bin/tolm-server is not built"
[ -f "$build/Docs/app/index.html" ] || fail "$build/Docs is not laid out (target acs_docs)"

# playwright-core (the driver only; it downloads no browser) lives in the build tree.
npm_dir="$build/npm-browser"
if [ ! -f "$npm_dir/node_modules/playwright-core/package.json" ]; then
  mkdir -p "$npm_dir"
  (cd "$npm_dir" && npm install --prefix "$npm_dir" --cache "$npm_dir/.npm-cache" --no-audit \
     --no-fund --no-update-notifier --loglevel=error --fetch-timeout=20000 --fetch-retries=1 \
     playwright-core >"$npm_dir/install.log" 2>&1) \
    || { cat "$npm_dir/install.log"; fail "npm install playwright-core failed"; }
fi

tmp="$(mktemp -d /tmp/webui-browser-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# Two distinct free loopback ports.
read -r mqtt_port http_port < <(node -e '
  const net = require("node:net");
  const pick = () => new Promise((ok) => { const s = net.createServer();
    s.listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => ok(p)); }); });
  (async () => { const a = await pick(); let b = await pick(); while (b === a) b = await pick();
    console.log(a + " " + b); })();')
[ -n "$http_port" ] || fail "no free ports"

cat >"$tmp/mosquitto.conf" <<CONF
listener $mqtt_port 127.0.0.1
allow_anonymous true
CONF
"$mosquitto_bin" -c "$tmp/mosquitto.conf" >"$tmp/mosquitto.log" 2>&1 &
pids+=($!)

mkdir -p "$tmp/data"
token="browser-test-token-$RANDOM$RANDOM"
echo "$token" >"$tmp/token"
cat >"$tmp/config.yaml" <<CONF
MQTT:
  location: "127.0.0.1:$mqtt_port"
SVC_BACK:
  dataDir: "$tmp/data"
  serviceTokenFile: "$tmp/token"
CONF

for _ in $(seq 50); do
  (echo >/dev/tcp/127.0.0.1/"$mqtt_port") 2>/dev/null && break
  sleep 0.1
done

# The default operator's password comes from the environment (shipped value otherwise).
password="${VLX_DEFAULT_OPERATOR_PASSWORD:-908172}"
VLX_DEFAULT_OPERATOR_PASSWORD="$password" "$build/bin/tolm-server" -config "$tmp/config.yaml" \
  -addr "127.0.0.1:$http_port" >"$tmp/server.log" 2>&1 &
pids+=($!)

mkdir -p "$build/browser"
shot="$build/browser/webui_live.png"
rm -f "$shot"
node "$here/webui_live.mjs" --url "http://127.0.0.1:$http_port" --token "$token" \
  --login admin --password "$password" --broker-port "$mqtt_port" --shot "$shot" \
  --profile "$tmp/profile" --playwright "$npm_dir/node_modules"
rc=$?
if [ $rc -ne 0 ]; then
  echo "--- tolm-server log (tail)"; tail -50 "$tmp/server.log"
  echo "--- mosquitto log (tail)"; tail -20 "$tmp/mosquitto.log"
fi
exit $rc
