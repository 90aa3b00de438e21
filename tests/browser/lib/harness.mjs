// What the browser tests and the browser benchmark share: their arguments, Debian's chromium
// started headless for a closed loopback network, the line protocol with the C++ harness that
// runs the installation, and the watch on every page's console.
//
// The harness (tests/support/browser_script.h) starts the script with its arguments and answers
// its requests: the script writes "@<request>" on a line of its standard output and reads one
// line of answer from its standard input; every other line is the script's log.
import { createRequire } from 'node:module';
import path from 'node:path';
import readline from 'node:readline';

/** --name value pairs of the command line. */
export function parseArgs(argv = process.argv.slice(2)) {
  const out = {};
  for (let i = 0; i + 1 < argv.length; i += 2) out[argv[i].replace(/^--/, '')] = argv[i + 1];
  return out;
}

const lines = readline.createInterface({ input: process.stdin });
const waiting = [];
const early = [];
lines.on('line', (l) => {
  const w = waiting.shift();
  if (w) w(l);
  else early.push(l);
});

/** One request to the harness; resolves with its one-line answer. */
export function ask(request) {
  process.stdout.write(`@${request}\n`);
  return new Promise((ok) => {
    const l = early.shift();
    if (l !== undefined) ok(l);
    else waiting.push(ok);
  });
}

export function log(...parts) {
  process.stdout.write(`${parts.join(' ')}\n`);
}

export const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

/** Polls `fn` until it returns a truthy value or `ms` pass; the value, or undefined. */
export async function until(fn, ms, every = 100) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) return undefined;
    await sleep(every);
  }
}

/**
 * Debian's chromium, headless, in a fresh profile, for a machine without outside network: no
 * background requests, no component updates, no sync. The sandbox stays on unless the test runs
 * as root, where chromium cannot start with it.
 */
export async function launch(args, viewport = { width: 1280, height: 860 }) {
  const require = createRequire(path.join(args.playwright, 'noop.js'));
  const { chromium } = require('playwright-core');
  const root = process.getuid?.() === 0;
  return chromium.launchPersistentContext(args.profile, {
    executablePath: args.chromium,
    headless: true,
    chromiumSandbox: !root,
    viewport,
    locale: 'ru-RU',
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

/**
 * Collects what a page says went wrong: console errors and uncaught exceptions. `allow` names
 * messages a step expects (a refused sign-in answers 401, which chromium logs as an error).
 */
export function watch(page, name) {
  const errors = [];
  const allowed = [];
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const text = m.text();
    if (allowed.some((re) => re.test(text))) return;
    errors.push(`${name}: console: ${text}`);
  });
  page.on('pageerror', (e) => errors.push(`${name}: exception: ${e.message}`));
  return {
    errors,
    allow(re) {
      allowed.push(re);
    },
    clearAllowed() {
      allowed.length = 0;
    },
  };
}

export class Failure extends Error {}

export function check(cond, message) {
  if (!cond) throw new Failure(message);
}
