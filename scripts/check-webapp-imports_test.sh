#!/usr/bin/env bash
# Checks scripts/check-webapp-imports on small made-up trees: imports down the layers, a style
# sheet and a multi-line import pass; a page importing the route tables, a view importing a page
# and two modules importing each other (also through an index file) fail, each named with its line.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

# tree <name>: a tree whose every layer imports the one below it.
tree() {
  local r="$work/$1/webapp/src"
  mkdir -p "$r/app" "$r/pages/a" "$r/ui" "$r/core/endpoints" "$r/i18n" "$r/styles"
  echo "import { routes } from './app/routes';
import './styles/app.css';" >"$r/main.tsx"
  echo "export const routes = [() => import('../pages/a/Page')];" >"$r/app/routes.ts"
  echo "import {
  View,
} from '../../ui/View';
export default View;" >"$r/pages/a/Page.tsx"
  echo "import { rule } from '../core/endpoints';
export const View = rule;" >"$r/ui/View.tsx"
  echo "export { rule } from './rule';" >"$r/core/endpoints/index.ts"
  echo "import { ru } from '../../i18n/ru';
export const rule = ru;" >"$r/core/endpoints/rule.ts"
  echo "export const ru = 1;" >"$r/i18n/ru.ts"
  echo "" >"$r/styles/app.css"
  echo "$r"
}

# expect <name> <status> <pattern>: the check's status on the tree and a line of its output.
expect() {
  local out rc
  out="$(bash "$here/check-webapp-imports" "$work/$1" 2>&1)"
  rc=$?
  [ "$rc" -eq "$2" ] || fail "$1: status $rc, want $2: $out"
  grep -qF -- "$3" <<<"$out" || fail "$1: no \"$3\" in: $out"
}

tree good >/dev/null
expect good 0 "no cycle"

r="$(tree up)"
echo "import { routes } from '../../app/routes';" >>"$r/pages/a/Page.tsx"
expect up 1 "webapp/src/pages/a/Page.tsx:5: pages/a/Page.tsx imports app/routes.ts (pages/ may not import from app/)"

r="$(tree view)"
echo "import Page from '../pages/a/Page';" >>"$r/ui/View.tsx"
expect view 1 "ui/View.tsx imports pages/a/Page.tsx (ui/ may not import from pages/)"

r="$(tree cycle)"
echo "import { View } from '../../ui/View';
export const Other = View;" >"$r/pages/a/Other.tsx"
echo "import { Other } from './Other';" >>"$r/pages/a/Page.tsx"
echo "import Page from './Page';" >>"$r/pages/a/Other.tsx"
expect cycle 1 "import cycle: pages/a/Page.tsx → pages/a/Other.tsx → pages/a/Page.tsx"
expect cycle 1 "0 import(s) against the direction, 1 cycle(s)"

r="$(tree index)"
echo "import { View } from '../../ui/View';" >>"$r/core/endpoints/rule.ts"
expect index 1 "core/endpoints/rule.ts imports ui/View.tsx"
expect index 1 "import cycle: ui/View.tsx → core/endpoints/index.ts → core/endpoints/rule.ts → ui/View.tsx"

[ "$status" -eq 0 ] && echo "check-webapp-imports: all cases pass"
exit "$status"
