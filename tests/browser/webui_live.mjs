// Drives Debian's chromium (headless, loopback only) through the operators' web application:
// open /app/, sign in, see a device event published on MQTT appear in the live view, screenshot.
// Arguments: --url http://127.0.0.1:PORT --login admin --password P --broker-port N --serial S
//            --shot FILE --profile DIR --playwright DIR (node_modules holding playwright-core)
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((acc, v, i, all) => (i % 2 === 0 ? [...acc, [v.replace(/^--/, ''), all[i + 1]]] : acc), []));
const require = createRequire(path.join(args.playwright, 'noop.js'));
const { chromium } = require('playwright-core');

const marker = 'BROWSER-LIVE-' + Date.now();
const context = await chromium.launchPersistentContext(args.profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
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
  await page.waitForSelector('#live', { state: 'visible', timeout: 15000 });
  await page.waitForFunction(() => document.getElementById('stream-status').textContent === 'Подключено',
                             null, { timeout: 15000 });
  const payload = JSON.stringify({ schema: 'v1', payload: { deviceId: 1, eventType: 'card_read', data: { cardCode: marker } } });
  const deadline = Date.now() + 15000;
  let seen = false;
  while (!seen && Date.now() < deadline) {
    execFileSync('mosquitto_pub', ['-h', '127.0.0.1', '-p', args['broker-port'], '-t',
                                   `FEMO/event/${args.serial}/dev/1`, '-m', payload]);
    try {
      await page.waitForSelector(`#live-list li:has-text("${marker}")`, { timeout: 1000 });
      seen = true;
    } catch (e) { /* publish again */ }
  }
  await page.screenshot({ path: args.shot, fullPage: true });
  if (!seen) failed = 'the published event did not appear in the live view';
} catch (e) {
  failed = String(e && e.stack || e);
} finally {
  await context.close();
}
if (failed) {
  console.error('FAIL: ' + failed);
  process.exit(1);
}
console.log('ok: event shown in the live view; screenshot ' + args.shot);
