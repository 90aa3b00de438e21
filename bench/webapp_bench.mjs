// The browser side of bench_webapp_bench (webapp_bench.cpp): measures the web application in
// Debian's headless chromium and prints one "figure:" line per measure with its goal.
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { ask, launch, log, parseArgs, sleep, until } from '../tests/browser/lib/harness.mjs';
import { figure, ms, quantile, spread } from './webapp_figures.mjs';
import { traceReport } from './webapp_trace.mjs';

const args = parseArgs();
const base = args.url;
const samples = Number(args.samples ?? 200);
const T = 30000;

// Marks in the page, recorded as things happen (installed before the page's own scripts):
// the first time a selector matches, every text marker of the feed, every link state of the
// device row, and every long task.
const MARKS = `(() => {
  const w = window;
  w.__first = {}; w.__seen = {}; w.__comm = []; w.__long = []; w.__alarms = [];
  w.__wanted = ['#login-form-submit:not([disabled])', '#attention .domain-block', '#journal-events [data-row]'];
  try {
    new PerformanceObserver((l) => { for (const e of l.getEntries()) w.__long.push([e.startTime, e.duration]); })
      .observe({ type: 'longtask', buffered: true });
  } catch (e) {}
  const scan = () => {
    for (const sel of w.__wanted) if (w.__first[sel] === undefined && document.querySelector(sel)) w.__first[sel] = performance.now();
  };
  const obs = new MutationObserver((records) => {
    scan();
    const now = Date.now();
    for (const r of records) {
      if (r.type === 'attributes' && r.attributeName === 'data-comm' && r.target.getAttribute('data-device')) w.__comm.push([r.target.getAttribute('data-comm'), now]);
      if (r.type === 'attributes' && r.attributeName === 'data-count' && r.target.id === 'alarm-count') w.__alarms.push([Number(r.target.getAttribute('data-count')), now]);
      for (const n of r.addedNodes) if (n.id === 'alarm-count') w.__alarms.push([Number(n.getAttribute('data-count')), now]);
      for (const n of r.addedNodes) {
        const text = n.textContent || '';
        for (const m of text.matchAll(/BENCH-\\d+-\\d+/g)) if (w.__seen[m[0]] === undefined) w.__seen[m[0]] = now;
      }
    }
  });
  const start = () => obs.observe(document.documentElement, { childList: true, subtree: true, attributes: true, attributeFilter: ['data-comm', 'data-count'] });
  if (document.documentElement) start(); else document.addEventListener('DOMContentLoaded', start);
})();`;

/** Navigation to the moment `selector` first matched (ms), and the slowest API answer of that load. */
const slowest = {};
async function firstUsable(page, url, selector) {
  await page.goto('about:blank');
  await page.goto(url);
  await page.waitForSelector(selector, { timeout: T });
  const [at, api] = await page.evaluate((s) => {
    const calls = performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/'));
    const worst = calls.reduce((w, e) => (e.responseEnd - e.requestStart > (w?.d ?? -1) ? { d: e.responseEnd - e.requestStart, n: new URL(e.name).pathname } : w), null);
    return [window.__first[s] ?? performance.now(), worst];
  }, selector);
  if (api && (!slowest[selector] || api.d > slowest[selector].d)) slowest[selector] = api;
  return at;
}

async function changePassword() {
  const r = await fetch(`${base}/api/auth/api/v1/login`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ login: args.login, password: args.password }) });
  const cookie = (r.headers.get('set-cookie') ?? '').split(';')[0];
  const next = 'Bench-Pass-2026!';
  const c = await fetch(`${base}/api/auth/api/v1/me/password`, { method: 'POST', headers: { Cookie: cookie, 'Content-Type': 'application/json' }, body: JSON.stringify({ currentPassword: args.password, newPassword: next }) });
  if (c.status !== 200) throw new Error(`password change: ${c.status} ${await c.text()}`);
  return next;
}

const password = await changePassword();
const context = await launch(args, { width: 1400, height: 900 });
await context.addInitScript({ content: MARKS });
const page = context.pages()[0] ?? (await context.newPage());
const failures = [];

try {
  // ---- First page usable
  const signin = [];
  for (let i = 0; i < 15; i++) {
    await context.clearCookies();
    signin.push(await firstUsable(page, `${base}/app/`, '#login-form-submit:not([disabled])'));
  }
  await page.fill('#login', args.login);
  await page.fill('#password', password);
  await page.click('#login-form-submit');
  await page.waitForSelector('#page-dashboard', { timeout: T });
  const overview = [];
  const journal = [];
  for (let i = 0; i < 15; i++) overview.push(await firstUsable(page, `${base}/app/#/`, '#attention .domain-block'));
  for (let i = 0; i < 10; i++) journal.push(await firstUsable(page, `${base}/app/#/journal`, '#journal-events [data-row]'));
  spread('first page usable: sign-in (navigation to form ready)', signin, 1000, 1);
  spread('first page usable: overview (navigation to attention shown)', overview, 1000, 1);
  spread(`first page usable: journal of ${args.events} events (first rows)`, journal, 1000, 1);
  for (const [sel, w] of Object.entries(slowest)) log(`  (slowest API answer while waiting for ${sel}: ${w.n} ${ms(w.d)})`);

  // ---- Initial download
  await page.goto('about:blank');
  await page.goto(`${base}/app/#/`);
  await page.waitForSelector('#attention .domain-block', { timeout: T });
  await sleep(500);
  const resources = await page.evaluate(() => {
    const nav = performance.getEntriesByType('navigation')[0];
    const all = [nav, ...performance.getEntriesByType('resource')];
    return all.map((e) => ({ name: e.name, transfer: e.transferSize, body: e.encodedBodySize }));
  });
  const appFiles = resources.filter((r) => new URL(r.name).pathname.startsWith('/app/'));
  let raw = 0;
  let sentBytes = 0;
  for (const f of appFiles) {
    const url = new URL(f.name);
    // Without Accept-Encoding the server sends the file as it is: its size uncompressed.
    const res = await fetch(url.origin + url.pathname, { headers: { 'Accept-Encoding': 'identity' } });
    raw += Buffer.from(await res.arrayBuffer()).length;
    // What the browser received for it (the body as encoded on the wire).
    sentBytes += f.body || 0;
  }
  const apiBytes = resources.filter((r) => !new URL(r.name).pathname.startsWith('/app/')).reduce((s, r) => s + (r.body || 0), 0);
  figure('initial download: application files of the overview', `${appFiles.length} files, ${(sentBytes / 1024).toFixed(1)} KB sent (${(raw / 1024).toFixed(1)} KB uncompressed)`, '< 250 KB as sent', sentBytes < 250 * 1024);
  log(`  (the API answers of the first page add ${(apiBytes / 1024).toFixed(1)} KB as sent)`);

  // ---- A critical alarm on the broker → the header's count of unacknowledged alarms
  await page.waitForSelector('#alarm-count', { timeout: T });
  await sleep(500);
  const alarmLat = [];
  for (let i = 0; i < Math.min(samples, 60); i++) {
    const before = Number(await page.getAttribute('#alarm-count', 'data-count'));
    const marker = `BENCH-ALARM-${i}-${Date.now()}`;
    const payload = {
      schema: 'v1',
      ts: new Date().toISOString(),
      controllerSerial: args.serial,
      source: 'svc_behavior',
      payload: { accessObjectId: Number(args.door), result: 'denied', sessionId: marker, details: { lifecycleEvent: 'breach_started', doorState: 'door_open', breachReason: 'door_open_without_session' } },
    };
    const t0 = Date.now();
    const a = await ask(`publish FEMO/access_events/${args.serial} ${JSON.stringify(payload)}`);
    if (a !== 'ok') throw new Error(`publish: ${a}`);
    const at = await until(async () => {
      const list = await page.evaluate(() => window.__alarms);
      const hit = list.find(([n, t]) => n > before && t >= t0);
      return hit ? hit[1] : undefined;
    }, 5000, 20);
    if (at !== undefined) alarmLat.push(at - t0);
    await sleep(100);
  }
  spread('alarm count: critical alarm on the broker → header count', alarmLat, 250);
  if (alarmLat.length < Math.min(samples, 60)) failures.push(`${Math.min(samples, 60) - alarmLat.length} alarms never counted`);

  // ---- Live event on the broker → visible in the open page
  await page.goto(`${base}/app/#/live`);
  await page.waitForSelector('#page-live', { timeout: T });
  await until(async () => (await page.locator('#stream-status .stream-ok').count()) > 0, T);
  await sleep(1000);
  const sent = {};
  for (let i = 0; i < samples; i++) {
    const marker = `BENCH-${i}-${Date.now()}`;
    const payload = {
      schema: 'v1',
      ts: new Date().toISOString(),
      controllerSerial: args.serial,
      source: 'svc_behavior',
      payload: { accessObjectId: Number(args.door), result: 'denied', sessionId: marker, details: { cardCode: marker, reasonCode: 'deny.unknown_card' } },
    };
    sent[marker] = Date.now();
    const a = await ask(`publish FEMO/access_events/${args.serial} ${JSON.stringify(payload)}`);
    if (a !== 'ok') throw new Error(`publish: ${a}`);
    await sleep(40);
  }
  await sleep(2000);
  const seen = await page.evaluate(() => window.__seen);
  const feedLat = Object.entries(sent).filter(([m]) => seen[m] !== undefined).map(([m, t0]) => seen[m] - t0);
  spread('live event: access event on the broker → live feed (journal)', feedLat, 250);
  if (feedLat.length < samples) failures.push(`${samples - feedLat.length} access events never appeared`);

  await page.goto(`${base}/app/#/`);
  await page.waitForSelector(`#equipment tr[data-device="${args.device}"]`, { timeout: T });
  await sleep(500);
  const stateLat = [];
  for (let i = 0; i < Math.min(samples, 100); i++) {
    const comm = i % 2 === 0 ? 'online' : 'offline';
    const payload = { schema: 'v1', ts: new Date().toISOString(), controllerSerial: args.serial, source: 'svc_osdp', payload: { deviceId: Number(args.device), lineNo: 1, status: 'ok', comm, lastSeenTs: new Date().toISOString() } };
    const t0 = Date.now();
    await ask(`retain FEMO/state/${args.serial}/line/effective/1/dev/${args.device} ${JSON.stringify(payload)}`);
    const at = await until(async () => {
      const list = await page.evaluate(() => window.__comm);
      const hit = list.find(([v, t]) => v === comm && t >= t0);
      return hit ? hit[1] : undefined;
    }, 5000, 20);
    if (at !== undefined) stateLat.push(at - t0);
    await sleep(30);
  }
  spread('live event: device link state on the broker → overview (SSE)', stateLat, 250);

  // ---- The journal list at a million events: paging and scrolling without long tasks
  await page.goto('about:blank');
  await page.goto(`${base}/app/#/journal`);
  await page.waitForSelector('#journal-events [data-row]', { timeout: T });
  await sleep(500);
  const longs = async () => (await page.evaluate(() => window.__long)).map(([, d]) => d);
  const turns = [];
  const turn = async (how) => {
    const before = await page.getAttribute('#journal-events [data-row]', 'data-row');
    const t0 = Date.now();
    await how();
    await page.waitForFunction((b) => {
      const r = document.querySelector('#journal-events [data-row]');
      return r && r.getAttribute('data-row') !== b && !document.querySelector('#journal-events [aria-busy=true]');
    }, before, { timeout: T, polling: 'raf' });
    turns.push(Date.now() - t0);
  };
  // Each step's long tasks: the count over 50 ms and the longest.
  const step = async (name, fn) => {
    await page.evaluate((n) => console.timeStamp(`step: ${n}`), name);
    const from = (await longs()).length;
    await fn();
    await sleep(300);
    const got = (await longs()).slice(from);
    const worst = got.length ? Math.max(...got) : 0;
    figure(`journal of ${args.events} events: ${name}`, `${got.length} tasks over 50 ms, longest ${ms(worst)}`, 'none over 50 ms', worst <= 50);
  };
  const scroll = () =>
    page.evaluate(async () => {
      const frame = () => new Promise((ok) => requestAnimationFrame(() => ok()));
      const max = document.documentElement.scrollHeight;
      for (let y = 0; y < max; y += 120) {
        window.scrollTo(0, y);
        await frame();
      }
      for (let y = max; y > 0; y -= 240) {
        window.scrollTo(0, y);
        await frame();
      }
    });
  // A trace of the same steps tells how much of each long task was the page's own work (its
  // thread time) and how much the machine's other load (waiting for a core).
  const cdp = await context.newCDPSession(page);
  const traced = [];
  cdp.on('Tracing.dataCollected', (d) => {
    for (const e of d.value) traced.push(e);
  });
  const traceDone = new Promise((ok) => cdp.on('Tracing.tracingComplete', ok));
  await cdp.send('Tracing.start', { categories: 'devtools.timeline,disabled-by-default-devtools.timeline', transferMode: 'ReportEvents' });
  await step('30 pages of 100 forward by the button', async () => {
    for (let i = 0; i < 30; i++) await turn(() => page.click('#journal-events [data-pager=next]'));
  });
  await step('10 pages by PageDown, 10 back by the button', async () => {
    await page.focus('#journal-events [data-row]');
    for (let i = 0; i < 10; i++) await turn(() => page.keyboard.press('PageDown'));
    for (let i = 0; i < 10; i++) await turn(() => page.click('#journal-events [data-pager=prev]'));
  });
  await step('page size 500 and 10 pages of 500', async () => {
    await page.selectOption('#journal-events .page-size select', '500');
    await page.waitForFunction(
      () => document.querySelector('#journal-events [role=table]')?.getAttribute('aria-rowcount') === '501' && !document.querySelector('#journal-events [aria-busy=true]'),
      null,
      { timeout: T },
    );
    for (let i = 0; i < 10; i++) await turn(() => page.click('#journal-events [data-pager=next]'));
  });
  await step('scrolling through 500 rows and back, a step a frame', scroll);
  spread('journal: page turn (click or key to rows shown)', turns, 1000, 0.95);
  await cdp.send('Tracing.end');
  await traceDone;
  if (process.env.WEBAPP_BENCH_TRACE) writeFileSync(process.env.WEBAPP_BENCH_TRACE, JSON.stringify({ traceEvents: traced }));
  const steps = traceReport(traced, log, ms);
  for (const [name, x] of steps) {
    const own = x.owns.length ? `; own of its ${x.owns.length} tasks over 2 ms p95 ${ms(quantile(x.owns, 0.95))} p99 ${ms(quantile(x.owns, 0.99))}` : '';
    log(`  (traced ${name}: longest task ${ms(x.longestWall)} wall, ${ms(x.longestOwn)} own; over 50 ms: ${x.wall} wall, ${x.own} own${own})`);
  }
  const long = [...steps.values()].reduce((n, x) => n + x.wall, 0);
  const ownLong = [...steps.values()].reduce((n, x) => n + x.own, 0);
  const maxOwn = Math.max(0, ...[...steps.values()].map((x) => x.longestOwn));
  figure(
    'journal: the same steps traced: own work (thread time) of its tasks',
    `${long} over 50 ms wall, ${ownLong} over 50 ms own, longest own ${ms(maxOwn)}`,
    'own work none over 50 ms',
    ownLong === 0,
  );
} catch (e) {
  await page.screenshot({ path: path.join(args.shots, 'webapp-bench-failure.png'), fullPage: true }).catch(() => {});
  log(`FAIL: ${e.stack ?? e}`);
  await context.close();
  process.exit(1);
}
await context.close();
for (const f of failures) log(`FAIL: ${f}`);
process.exit(failures.length ? 1 : 0);
