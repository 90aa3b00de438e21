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

  /** Audits the page (accessibility, code-like texts) and takes its screenshot into the build tree. */
  async function shot(page, name) {
    await accessible(page, name);
    await noCodes(page, name);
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

  /**
   * The texts of the page that read as codes (dotted or snake_case keys, camelCase names) outside
   * what shows codes on purpose: fields, code and data cells marked `.code`, card codes, addresses,
   * and the names of files (a name with a file's extension), which are the operator's own.
   * Tooltips count as text.
   */
  async function codeLike(page) {
    return page.evaluate(() => {
      const PATTERN = /(^|[^\p{L}\p{N}/@.:-])([a-z][a-z0-9]*(?:[._][a-z0-9]+)+|[a-z]+[A-Z][A-Za-z]+)(?=$|[^\p{L}\p{N}/@-])/gu;
      const FILE = /\.(bin|csv|json|gz|tar|zip|pem|crt|txt|log)$/i;
      const CODE = {
        exec(text) {
          for (const m of text.matchAll(PATTERN)) if (!FILE.test(m[2])) return m;
          return null;
        },
      };
      const skip = 'input, textarea, select, script, style, code, pre, .code, [data-code], .skip, svg';
      const found = [];
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const el = n.parentElement;
        if (!el || el.closest(skip) || !el.getClientRects().length) continue;
        const m = CODE.exec(n.textContent ?? '');
        if (m) found.push(`"${m[2]}" in "${(n.textContent ?? '').trim().slice(0, 80)}"`);
      }
      for (const el of document.body.querySelectorAll('[title]')) {
        if (el.closest(skip)) continue;
        const m = CODE.exec(el.getAttribute('title') ?? '');
        if (m) found.push(`"${m[2]}" in title "${el.getAttribute('title')}"`);
      }
      return found;
    });
  }

  /** Fails when the page shows a code-like text (see codeLike). */
  async function noCodes(page, name) {
    const found = await codeLike(page);
    check(found.length === 0, `${name} shows codes instead of words: ${found.slice(0, 8).join('; ')}`);
  }

  /** Whether the menu offers the page named `name` (in any section, open or not). */
  async function offered(page, name) {
    return (await page.locator(`nav.nav a[data-nav="${name}"]`).count()) === 1;
  }

  /** Opens the page named `name` from the menu: its section, then the page (two clicks). */
  async function fromMenu(page, name) {
    const group = page.locator(`nav.nav li.menu-group:has(a[data-nav="${name}"]) > button`);
    await group.click();
    await page.click(`nav.nav a[data-nav="${name}"]`);
  }

  return { apiSession, shot, signIn, opened, accessible, codeLike, noCodes, offered, fromMenu };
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
