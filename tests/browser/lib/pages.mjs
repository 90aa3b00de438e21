// What the browser scripts do with the application's pages: an API session of their own for what
// they arrange or check through the API, screenshots, the sign-in, waiting for a page to load, and
// the run of one phase of a script (a screenshot on failure, the exit status).
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { check, Failure, launch, log, sleep, until } from './harness.mjs';

/** Impacts of an accessibility violation that fail a page. */
const FAILING_IMPACTS = ['serious', 'critical'];

/** The tools bound to the script's arguments (--url, --shots) and its time limit per step. */
export function pageTools(args, T) {
  const base = args.url;
  let axeSource = null;
  const audited = new Set();

  /**
   * axe-core (from the web application's locked packages) over the page as it stands; a serious or
   * critical violation fails the step. Each page (its address without the query) is audited once.
   */
  async function accessible(page, name) {
    const key = page.url().split('?')[0];
    if (audited.has(key)) return;
    audited.add(key);
    if (axeSource === null) {
      const require = createRequire(path.join(args.playwright, 'noop.js'));
      axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
    }
    // Evaluated through the browser's debugging protocol, which the page's script policy allows.
    if (!(await page.evaluate('typeof window.axe === "object"'))) await page.evaluate(axeSource);
    const found = await page.evaluate(async (impacts) => {
      const r = await window.axe.run(document, { resultTypes: ['violations'] });
      return r.violations
        .filter((v) => impacts.includes(v.impact))
        .map((v) => `${v.id} (${v.impact}): ${v.help}: ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`);
    }, FAILING_IMPACTS);
    check(found.length === 0, `accessibility of ${name} (${key}): ${found.join('; ')}`);
  }

  /** A signed-in API session of its own (cookie), for what the test arranges through the API. */
  async function apiSession(login, password) {
    const r = await fetch(`${base}/api/auth/api/v1/login`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ login, password }),
    });
    check(r.status === 200, `API sign-in of ${login}: ${r.status} ${await r.text()}`);
    const cookie = (r.headers.get('set-cookie') ?? '').split(';')[0];
    return async (method, p, body) => {
      const res = await fetch(base + p, {
        method,
        headers: { Cookie: cookie, ...(body ? { 'Content-Type': 'application/json' } : {}) },
        body: body ? JSON.stringify(body) : undefined,
      });
      const text = await res.text();
      let json = null;
      try {
        json = JSON.parse(text);
      } catch {
        /* not JSON */
      }
      return { status: res.status, json, text };
    };
  }

  async function shot(page, name) {
    await accessible(page, name);
    await page.screenshot({ path: path.join(args.shots, `webapp-${name}.png`), fullPage: true });
  }

  async function signIn(page, login, password) {
    await page.waitForSelector('#login-form', { state: 'visible', timeout: T });
    await page.fill('#login', login);
    await page.fill('#password', password);
    await page.click('#login-form-submit');
  }

  /** The page's root element and the end of its loading. */
  async function opened(page, root) {
    await page.waitForSelector(root, { state: 'visible', timeout: T });
    await until(async () => (await page.locator('.table-state.loading, p.muted:text-is("Загрузка…")').count()) === 0, 5000);
    await sleep(300);
    await accessible(page, root);
  }

  return { apiSession, shot, signIn, opened, accessible };
}

/**
 * Runs `phases[args.phase]` in a fresh browser (`options` for its context) and exits: 0 when the
 * phase passed and no page logged an error, 1 otherwise. A phase answers the errors its pages
 * logged.
 */
export async function runPhase(args, phases, options = {}) {
  let errors = [];
  const context = await launch(args, undefined, options);
  try {
    const phase = phases[args.phase];
    check(phase, `no phase ${args.phase}`);
    errors = await phase(context);
  } catch (e) {
    const page = context.pages()[0];
    if (page) await page.screenshot({ path: path.join(args.shots, `webapp-${args.phase}-failure.png`), fullPage: true }).catch(() => {});
    log(`FAIL: ${e instanceof Failure ? e.message : (e.stack ?? e)}`);
    await context.close();
    process.exit(1);
  }
  await context.close();
  if (errors.length) {
    for (const e of errors) log(`FAIL: ${e}`);
    process.exit(1);
  }
  log(`ok: phase ${args.phase}`);
  process.exit(0);
}
