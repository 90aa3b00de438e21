// Drives Debian's chromium (headless, loopback only) through the operators' web application:
// open /app/, sign in, see a device event published on MQTT appear in the live view, screenshot.
// Arguments: --url http://127.0.0.1:PORT --token SERVICE_TOKEN --login admin --password P
//            --broker-port N --shot FILE --profile DIR (fresh user data directory)
//            --playwright DIR (node_modules holding playwright-core)
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) {
  args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
}
const require = createRequire(path.join(args.playwright, 'noop.js'));
const { chromium } = require('playwright-core');

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

function fail(message) {
  console.error('FAIL: ' + message);
  process.exit(1);
}

async function waitHealthy(deadlineMs) {
  const deadline = Date.now() + deadlineMs;
  while (Date.now() < deadline) {
    try {
      const r = await fetch(args.url + '/health');
      if (r.status === 200) return;
    } catch (e) { /* not listening yet */ }
    await sleep(100);
  }
  fail('tolm-server did not answer /health');
}

await waitHealthy(20000);

// The live streams are closed to callers without a session or the service token.
{
  const ctl = new AbortController();
  const r = await fetch(args.url + '/sse/stream', { signal: ctl.signal });
  ctl.abort();
  if (r.status !== 401) fail('/sse/stream without credentials answered ' + r.status + ', want 401');
}

// The controller serial, needed for the MQTT topic of the device event.
const identity = await fetch(args.url + '/api/hw/api/v1/runtime/identity',
                             { headers: { 'X-VLX-Service-Token': args.token } });
if (identity.status !== 200) fail('runtime identity answered ' + identity.status);
const serial = String((await identity.json()).controllerSerial || '').trim();
if (!serial) fail('runtime identity gave no controller serial');

const marker = 'BROWSER-LIVE-' + Date.now();
const context = await chromium.launchPersistentContext(args.profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1100, height: 700 },
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
let failed = null;
try {
  const page = context.pages()[0] || await context.newPage();
  await page.goto(args.url + '/app/');
  await page.waitForSelector('#login-form', { state: 'visible', timeout: 15000 });
  await page.fill('#login', args.login);
  await page.fill('#password', args.password);
  await page.click('#login-submit');
  // The first account still has the default password: the application asks for a new one first.
  await page.waitForSelector('#password-form', { state: 'visible', timeout: 15000 });
  await page.fill('#current-password', args.password);
  await page.fill('#new-password', 'Browser-Pass-2024!');
  await page.fill('#repeat-password', 'Browser-Pass-2024!');
  await page.click('#password-submit');
  await page.waitForSelector('#live', { state: 'visible', timeout: 15000 });
  if (await page.isVisible('#password-form')) throw new Error('the password form stayed after the change');
  await page.waitForFunction(() => document.getElementById('stream-status').textContent === 'Подключено',
                             null, { timeout: 15000 });
  // The clock event of the combined stream fills the header.
  await page.waitForFunction(() => /^\d\d:\d\d:\d\d$/.test(document.getElementById('clock').textContent),
                             null, { timeout: 5000 });
  const payload = JSON.stringify({ schema: 'v1', controllerSerial: serial, source: 'svc_osdp',
                                   payload: { deviceId: 1, eventType: 'card_read', data: { cardCode: marker } } });
  const deadline = Date.now() + 15000;
  let seen = false;
  while (!seen && Date.now() < deadline) {
    execFileSync('mosquitto_pub', ['-h', '127.0.0.1', '-p', String(args['broker-port']), '-t',
                                   `FEMO/event/${serial}/dev/1`, '-m', payload]);
    try {
      await page.waitForSelector(`#live-list li[data-kind="device-events"]:has-text("${marker}")`,
                                 { timeout: 1500 });
      seen = true;
    } catch (e) { /* publish again: the stream may have joined after the first message */ }
  }
  await page.screenshot({ path: args.shot, fullPage: true });
  if (!seen) failed = 'the published event did not appear in the live view';
} catch (e) {
  failed = String((e && e.stack) || e);
} finally {
  await context.close();
}
if (failed) fail(failed);
console.log('ok: event shown in the live view; screenshot ' + args.shot);
