#!/usr/bin/env bash
# Checks scripts/npm-ci with a stand-in npm (no registry): the installed tree is kept by the lock
# file's digest and copied into a fresh checkout without a second install; a changed lock file or
# other install options install again; a failed install keeps nothing; what a tool writes into a
# checkout's node_modules stays out of the cache; ACS_NPM_CACHE=off installs every time.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

# The stand-in: `npm ci --prefix P ...` writes P/node_modules/pkg/lock (the lock file it installed
# from) and counts its installs; NPM_FAIL=1 makes it fail half-way.
mkdir -p "$work/bin"
cat >"$work/bin/npm" <<'STUB'
#!/usr/bin/env bash
if [ "$1" = --version ]; then echo 9.9.9; exit 0; fi
[ "$1" = ci ] || exit 2
while [ $# -gt 0 ]; do [ "$1" = --prefix ] && prefix="$2"; shift; done
echo install >>"$NPM_CALLS"
mkdir -p "$prefix/node_modules/pkg"
[ "${NPM_FAIL:-}" = 1 ] && exit 1
cp "$prefix/package-lock.json" "$prefix/node_modules/pkg/lock"
STUB
chmod +x "$work/bin/npm"
export PATH="$work/bin:$PATH" NPM_CALLS="$work/calls" ACS_NPM_CACHE="$work/cache"
installs() { wc -l <"$NPM_CALLS" 2>/dev/null || echo 0; }

src="$work/src"
mkdir -p "$src"
echo '{"name":"x"}' >"$src/package.json"
echo '{"lockfileVersion":3,"v":1}' >"$src/package-lock.json"

# run <prefix> [options...]: one install into <prefix>, quietly.
run() {
  local prefix="$1"
  shift
  bash "$here/npm-ci" "$src" "$prefix" -- "$@" >/dev/null 2>&1
}

run "$work/a" || fail "the first install failed"
[ "$(installs)" -eq 1 ] || fail "the first install ran npm $(installs) times"
cmp -s "$src/package-lock.json" "$work/a/node_modules/pkg/lock" || fail "the first install left no tree"

run "$work/b" || fail "the second checkout failed"
[ "$(installs)" -eq 1 ] || fail "a second checkout of the same lock file installed again"
cmp -s "$src/package-lock.json" "$work/b/node_modules/pkg/lock" || fail "the copied tree is not the installed one"

echo written >"$work/b/node_modules/pkg/tool-output"
run "$work/c" || fail "the third checkout failed"
[ ! -e "$work/c/node_modules/pkg/tool-output" ] || fail "a file written into a checkout's node_modules reached the cache"

run "$work/d" --ignore-scripts || fail "the install with other options failed"
[ "$(installs)" -eq 2 ] || fail "other install options did not install again"

echo '{"lockfileVersion":3,"v":2}' >"$src/package-lock.json"
run "$work/a" || fail "the install of a changed lock file failed"
[ "$(installs)" -eq 3 ] || fail "a changed lock file did not install again"
cmp -s "$src/package-lock.json" "$work/a/node_modules/pkg/lock" || fail "the changed lock file's tree is not installed"

echo '{"lockfileVersion":3,"v":3}' >"$src/package-lock.json"
if NPM_FAIL=1 run "$work/e"; then fail "a failed install passed"; fi
run "$work/f" || fail "the install after a failed one failed"
[ "$(installs)" -eq 5 ] || fail "a failed install was kept in the cache"

ACS_NPM_CACHE=off run "$work/g" && ACS_NPM_CACHE=off run "$work/h" || fail "the installs without the cache failed"
[ "$(installs)" -eq 7 ] || fail "ACS_NPM_CACHE=off did not install every time"

[ "$status" -eq 0 ] && echo "npm-ci: every rule holds"
exit $status
