// What the browser scripts do with the application's pages: an API session of their own for what
// they arrange or check through the API, screenshots, the sign-in, and waiting for a page to load.
import path from 'node:path';
import { check, sleep, until } from './harness.mjs';

/** The tools bound to the script's arguments (--url, --shots) and its time limit per step. */
export function pageTools(args, T) {
  const base = args.url;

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
  }

  return { apiSession, shot, signIn, opened };
}
