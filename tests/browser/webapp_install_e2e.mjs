// Browser tests of the installation and upkeep pages in Debian's headless chromium, against the
// whole installation on loopback (run by webapp_install_browser_test.cpp, which starts svc_ctrl
// with the back end, the field services and the OSDP simulator).
//
//   --phase equipment: a line refused for its port (the server's words beside the field), then the
//     line on the simulator's port and a reader on it added from the pages, and the reader comes
//     online; a bus scan of the line shows its progress and the reader it finds, which the page
//     takes in; a firmware image with a name the store refuses, then one it takes, and its write
//     into the reader with its progress and verdict; the OSDP service restarted from the page goes
//     away and comes back; its log switch; the status thresholds and appearance settings stored.
//   --phase system: a secret for the backup password, the backup settings, a backup made from the
//     page, the configuration changed, the backup restored (what it holds, the stores it replaces),
//     the page back after the restart with the restored configuration; a self-signed certificate
//     made from the page, the page loaded over HTTPS with that certificate, HTTPS disabled, a
//     pair the back end refuses shown in its words; the video service's address with its user
//     information masked, its camera's state, the door's recording and snapshot, and the archive
//     player.
//   --phase adapters: two simulated line adapters found by a scan, one checked and adopted with a
//     static address and TCP port, the other adopted in a batch, each showing where it answers
//     afterwards; a line on the adopted adapter's address brings the reader behind it online.
// Other arguments: --url, --login, --password, --chromium, --playwright, --profile, --shots; for
// the equipment --port (the simulator's pseudo-terminal); for the system --https (an address for
// the listener), --video (the stand-in video service), --door; for the adapters --at-port (the
// adapters' configuration port), --tcp-port (a free port for the adopted adapter).
import tls from 'node:tls';
import { check, parseArgs, sleep, until, watch } from './lib/harness.mjs';
import { pageTools, runPhase } from './lib/pages.mjs';

const args = parseArgs();
const base = args.url;
const T = 20000;
const { shot, signIn, opened } = pageTools(args, T);

/** Clicks `selector` and confirms the dialog it opens. */
async function confirmed(page, selector) {
  await page.click(selector);
  await page.waitForSelector('#confirm', { state: 'visible', timeout: T });
  await page.click('#confirm-yes');
  await page.waitForSelector('#confirm', { state: 'detached', timeout: T });
}

async function goto(page, hash, root) {
  await page.goto(`${base}/app/${hash}`);
  await opened(page, root);
}

/** Waits for `selector` to hold text matching `re`; the text. */
async function textOf(page, selector, re, ms = T) {
  let last = '';
  const ok = await until(async () => {
    last = (await page.locator(selector).first().textContent().catch(() => '')) ?? '';
    return re.test(last);
  }, ms, 200);
  check(ok, `${selector} should match ${re}: "${last}"`);
  return last;
}

/** A firmware image the simulator activates: its first three bytes are the new version. */
function image(version) {
  const b = Buffer.alloc(6 * 1024);
  for (let i = 0; i < b.length; i++) b[i] = (i * 131 + 17) & 0xff;
  b.set(version, 0);
  return b;
}

async function phaseEquipment(context) {
  const page = context.pages()[0] ?? (await context.newPage());
  const w = watch(page, 'equipment');
  await page.goto(`${base}/app/`);
  await signIn(page, args.login, args.password);
  await page.waitForSelector('#page-dashboard', { state: 'visible', timeout: T });
  check((await page.locator('nav.nav a[data-nav=equipment]').count()) === 1, 'the equipment is offered in the navigation');

  // A line whose port the back end refuses: its words beside the port.
  await goto(page, '#/equipment', '#page-equipment');
  await shot(page, 'equipment-empty');
  await page.click('#line-new');
  await page.waitForSelector('#line-form', { timeout: T });
  await page.selectOption('#f-lineType', 'USB');
  await page.fill('#f-port', '/etc/passwd');
  w.allow(/status of 400/);
  await page.click('#line-submit');
  const refusal = await textOf(page, '[data-field=port] .field-error', /port/);
  check(refusal.includes('/etc/passwd'), `the port's refusal names it: "${refusal}"`);
  await shot(page, 'line-refused');
  w.clearAllowed();
  await page.fill('#f-port', args.port);
  await page.selectOption('#f-baudrate', '9600');
  await page.click('#line-submit');
  await page.waitForSelector('#lines tr[data-line="1"]', { timeout: T });
  check((await page.textContent('#lines tr[data-line="1"]')).includes(args.port), 'the line shows its port');

  // The reader on address 0, with one reader slot, without the secure channel.
  await page.click('#device-new');
  await page.waitForSelector('#device-form', { timeout: T });
  await page.selectOption('#f-lineNo', '1');
  await page.fill('#f-osdpAddr', '0');
  await page.selectOption('#f-secureMode', 'plaintext');
  await page.fill('#f-readers', '1');
  await page.click('#device-submit');
  await page.waitForSelector('#page-device', { timeout: T });
  await page.waitForSelector('#device-link [data-comm=online]', { timeout: 45000 });
  await textOf(page, '#device-serial', /\d+/, 30000);
  check((await page.locator('#device-components tr[data-component="reader:0"]').count()) === 1, 'the reader slot was made');
  const deviceUrl = page.url();
  const deviceId = /devices\/(\d+)/.exec(deviceUrl)?.[1];
  check(deviceId, `the device page names the device: ${deviceUrl}`);
  await shot(page, 'device-online');
  await goto(page, '#/equipment', '#page-equipment');
  await page.waitForSelector('#lines tr[data-line="1"] [data-comm=online]', { timeout: T });
  await page.waitForSelector(`#devices tr[data-device="${deviceId}"] [data-comm=online]`, { timeout: T });
  await shot(page, 'equipment');

  // The bus scan finds the reader on address 2; the page takes it in.
  await goto(page, '#/maintenance?line=1', '#page-maintenance');
  await page.fill('#scan-addrStart', '0');
  await page.fill('#scan-addrEnd', '3');
  for (const b of [115200, 19200, 38400, 57600]) await page.uncheck(`#scan-probes input[value="${b}"]`);
  await confirmed(page, '#scan-start');
  await page.waitForSelector('#scan-progress', { timeout: T });
  await page.waitForSelector('#scan-found tr[data-found="2"]', { timeout: 60000 });
  await shot(page, 'scan-progress');
  await page.waitForSelector('#scan-state[data-phase=done]', { timeout: 90000 });
  const scanned = await page.textContent('#scan-state [data-outcome-text]');
  check(/завершено/.test(scanned), `the scan's outcome: "${scanned}"`);
  check((await page.textContent('#scan-found tr[data-found="2"]')).includes('8194'), 'the found reader shows its serial number');
  await shot(page, 'scan-done');
  await goto(page, '#/equipment', '#page-equipment');
  await page.waitForSelector('#detected tr[data-addr="2"]', { timeout: T });
  await shot(page, 'detected');
  await page.click('#detected tr[data-addr="2"] [data-action=accept]');
  await page.click('#confirm-yes');
  await textOf(page, '#page-equipment [data-outcome]', /Принято/);
  await until(async () => (await page.locator('#detected tr[data-addr="2"]').count()) === 0, T);
  const found = await page.getAttribute('#devices tr[data-addr="2"]', 'data-device').catch(() => null);
  check(found, 'the accepted reader is among the devices');

  // The accepted reader moves to address 5 once it is polled; the outcome is the device's answer.
  await page.waitForSelector(`#devices tr[data-device="${found}"] [data-comm=online]`, { timeout: 45000 });
  await goto(page, '#/maintenance?line=1', '#page-maintenance');
  await page.selectOption('#addr-device', found);
  await page.fill('#addr-new', '0');
  check((await page.textContent('#address [data-field=addr] .field-error')).includes('Адрес занят'), 'a taken address is refused before sending');
  await page.fill('#addr-new', '5');
  await confirmed(page, '#addr-start');
  await textOf(page, '#maint-jobs li[data-job="maint.address"][data-state=done]', /2 → 5/, 30000);
  // The reader's I/O map, read from the device.
  await page.selectOption('#reader-device', deviceId);
  await page.click('#io-read');
  await page.waitForSelector('#reader-data dd', { timeout: T });
  check(await page.inputValue('#io-inputsMask') !== '', 'the masks read fill the form');
  await shot(page, 'maintenance');
  // The reader on address 3 answers at 19200 only: the baud repair brings it to the line's speed.
  await goto(page, '#/equipment', '#page-equipment');
  await page.click('#device-new');
  await page.fill('#f-osdpAddr', '3');
  await page.selectOption('#f-secureMode', 'plaintext');
  await page.click('#device-submit');
  await page.waitForSelector('#page-device', { timeout: T });
  const slow = /devices\/(\d+)/.exec(page.url())?.[1];
  await goto(page, '#/maintenance?line=1', '#page-maintenance');
  for (const b of [38400, 57600, 115200, 230400]) await page.uncheck(`#fix-probes input[value="${b}"]`);
  await confirmed(page, '#fix-start');
  await page.waitForSelector('#fix-state[data-phase=done]', { timeout: 90000 });
  const fixed = await page.textContent('#fix-state [data-outcome-text]');
  check(/переведено 1, на связи 1/.test(fixed), `the baud repair's outcome: "${fixed}"`);
  await goto(page, `#/equipment/devices/${slow}`, '#page-device');
  await page.waitForSelector('#device-link [data-comm=online]', { timeout: 45000 });

  // Firmware: a name the store refuses, then the image it takes, written into the reader.
  await goto(page, '#/maintenance/firmware', '#page-firmware');
  w.allow(/status of 400/);
  await page.setInputFiles('#fw-file', { name: 'reader-update.bin', mimeType: 'application/octet-stream', buffer: image([2, 5, 7]) });
  await page.click('#fw-send');
  const refused = await textOf(page, '#fw-upload-outcome[data-outcome=error]', /Не принято/);
  check(/Имя файла прошивки не подходит/.test(refused), `the store's refusal in the catalogue's words: "${refused}"`);
  w.clearAllowed();
  await page.setInputFiles('#fw-file', { name: 'A14C0D_1_1_fw2.5.7.bin', mimeType: 'application/octet-stream', buffer: image([2, 5, 7]) });
  await page.click('#fw-send');
  await page.waitForSelector('#fw-store tr[data-firmware="A14C0D_1_1_fw2.5.7.bin"]', { timeout: T });
  await shot(page, 'firmware-store');
  await page.selectOption('#fw-device', deviceId);
  await textOf(page, '#fw-image', /A14C0D_1_1_fw2\.5\.7\.bin/);
  await confirmed(page, '#fw-start');
  await page.waitForSelector('#fw-progress', { timeout: T });
  const stages = new Set();
  await until(async () => {
    const stage = await page.getAttribute('#fw-state', 'data-stage').catch(() => null);
    if (stage) stages.add(stage);
    return (await page.getAttribute('#fw-state', 'data-phase').catch(() => '')) === 'done';
  }, 150000, 100);
  await shot(page, 'firmware-written');
  check((await page.getAttribute('#fw-state', 'data-phase')) === 'done', `the write ended: ${await page.textContent('#fw-state')}`);
  check(stages.has('transferring'), `the write's progress was shown: ${[...stages].join(', ')}`);
  const verdict = await page.textContent('#fw-verdict');
  // Where the device's record still holds the old version, the page says the new one waits as a
  // device change and leads to it.
  await until(async () => (await page.locator('#fw-revision').count()) > 0 || !(await page.textContent('#fw-device-version')).includes('1.0.0'), T);
  const recorded = await page.textContent('#fw-device-version');
  if (recorded.includes('1.0.0')) {
    const waits = await page.textContent('#fw-revision');
    check(waits.includes('2.5.7') && waits.includes('ждёт принятия'), `the waiting version is said: "${recorded}"`);
    check((await page.getAttribute('#fw-revision a', 'href')) === `#/equipment/devices/${deviceId}`, 'the page leads to the device change');
    await shot(page, 'firmware-revision');
  }
  if (verdict.includes('2.5.7')) {
    check(verdict.includes('1.0.0'), `the verdict names both versions: "${verdict}"`);
  } else {
    // The OSDP service checks the new version in the reader's identification; a configuration
    // reload that overtakes that check leaves it the stored version, and it says so. The reader's
    // new identification then waits as a revision of its record.
    check(/версия не изменилась/.test(verdict), `the verdict: "${verdict}"`);
    await goto(page, `#/equipment/devices/${deviceId}`, '#page-device');
    await textOf(page, '#device-revision tr[data-passport=fwVersion]', /2\.5\.7/);
  }

  // An equipment settings template.
  await goto(page, '#/equipment/templates', '#page-templates');
  await page.click('#template-new');
  await page.fill('#f-name', 'Входные считыватели');
  await page.fill('#f-models', 'all');
  await page.fill('#f-settings', JSON.stringify({ ioMapping: { inputsMask: 3, outputsMask: 1 } }));
  await page.click('#template-submit');
  await textOf(page, '#page-templates .panel h2', /Входные считыватели/);
  await shot(page, 'templates');

  // The OSDP service restarted from the page: its state goes and comes back.
  await goto(page, '#/system', '#page-services');
  const row = '#services-list tr[data-service="svc_osdp:1"]';
  await page.waitForSelector(`${row}[data-state=running]`, { timeout: T });
  const before = await page.textContent(row);
  await shot(page, 'services');
  await page.click(`${row} [data-action=restart]`);
  await page.waitForSelector('#confirm', { state: 'visible', timeout: T });
  await page.click('#confirm-yes');
  await textOf(page, '#services-list [data-outcome]', /отправлена/);
  // The stop may last a moment only: the row keeps the states the service went through.
  await page.waitForSelector(`${row} [data-history] li[data-state=down] ~ li[data-state=running]`, { timeout: 30000 });
  await page.waitForSelector(`${row}[data-state=running]`, { timeout: 30000 });
  const after = await page.textContent(row);
  check(before !== after && /перезапуск оператором/.test(after), `the restarted service shows its stop and its new start: "${before}" / "${after}"`);
  await shot(page, 'service-restarted');
  // The OSDP service's log switch: its answer, and its lines sent over MQTT.
  const logs = '#osdp-logging [data-instance="svc_osdp:1"]';
  await page.selectOption('#log-1-level', 'DEBUG');
  await page.check('#log-1-mqtt');
  await page.click('#log-1-submit');
  await textOf(page, `${logs} [data-outcome=ok]`, /DEBUG/);
  await page.waitForSelector('#osdp-log-lines li', { timeout: T });
  await shot(page, 'osdp-log');
  // The status thresholds: a warning level above the alarm level is refused beside the field, a
  // sound pair is stored; the appearance settings likewise, and both hold after a reload.
  await page.fill('#f-diskDbAmberPct', '95');
  await page.fill('#f-diskDbRedPct', '90');
  await page.click('#thresholds-form-submit');
  await textOf(page, '#thresholds [data-field=diskDbAmberPct] .field-error', /ниже порога тревоги/);
  await page.fill('#f-diskDbAmberPct', '70');
  await page.click('#thresholds-form-submit');
  await textOf(page, '#thresholds [role=status]', /Сохранено/);
  await page.selectOption('#f-theme', 'dark');
  await page.click('#ui-form-submit');
  await textOf(page, '#ui-settings [role=status]', /Сохранено/);
  await page.reload();
  await opened(page, '#page-services');
  await page.waitForSelector('#f-diskDbRedPct', { timeout: T });
  check((await page.inputValue('#f-diskDbAmberPct')) === '70' && (await page.inputValue('#f-diskDbRedPct')) === '90', 'the stored thresholds are shown after a reload');
  check((await page.inputValue('#f-theme')) === 'dark', 'the stored theme is shown after a reload');
  await shot(page, 'thresholds');
  // The reader comes back with its service.
  await goto(page, `#/equipment/devices/${deviceId}`, '#page-device');
  await page.waitForSelector('#device-link [data-comm=online]', { timeout: 45000 });
  return w.errors;
}

/** The SHA-256 fingerprint of the certificate the listener at `addr` presents, as hex pairs. */
function presented(addr) {
  const [host, port] = addr.split(':');
  return new Promise((ok, fail) => {
    const s = tls.connect({ host, port: Number(port), rejectUnauthorized: false }, () => {
      const fp = s.getPeerCertificate().fingerprint256 ?? '';
      s.end();
      ok(fp);
    });
    s.on('error', fail);
  });
}

const hexOnly = (s) => s.replace(/[^0-9a-f]/gi, '').toLowerCase();

async function phaseSystem(context) {
  const page = context.pages()[0] ?? (await context.newPage());
  const w = watch(page, 'system');
  await page.goto(`${base}/app/`);
  await signIn(page, args.login, args.password);
  await page.waitForSelector('#page-dashboard', { state: 'visible', timeout: T });

  // The backup password goes into the secret store; it is never shown.
  const password = 'Backup-Secret-Value-42';
  await goto(page, '#/system/secrets', '#page-secrets');
  await page.click('#secret-new');
  await page.fill('#f-name', 'Пароль резервных копий');
  await page.selectOption('#f-usage', 'backup_encryption');
  await page.fill('#f-value', password);
  await page.click('#secret-submit');
  await page.waitForSelector('#secrets tr[data-secret]', { timeout: T });
  check(!(await page.content()).includes(password), 'the secret\'s value is not on the page');
  await shot(page, 'secrets');

  // The backup settings with that password, and a backup made now.
  await goto(page, '#/system/backup', '#page-backup');
  const ref = await page.getAttribute('#f-passwordSecretRef option:nth-child(2)', 'value');
  await page.selectOption('#f-passwordSecretRef', ref);
  await page.fill('#f-keepLast', '5');
  await page.check('#f-includeEvents');
  await page.click('#backup-settings-form-submit');
  await textOf(page, '#backup-encryption', /шифруются/);
  // What the backup holds: a line that will be gone by the restore.
  await goto(page, '#/equipment', '#page-equipment');
  await page.click('#line-new');
  await page.fill('#f-lineNo', '7');
  await page.fill('#f-port', '');
  await page.uncheck('#f-enabled');
  await page.click('#line-submit');
  await page.waitForSelector('#lines tr[data-line="7"]', { timeout: T });
  await goto(page, '#/system/backup', '#page-backup');
  await confirmed(page, '#backup-run-now');
  await textOf(page, '#backup-run-outcome[data-outcome=ok]', /Создана/, 60000);
  await page.waitForSelector('#backup-files tr[data-backup]', { timeout: T });
  const name = await page.getAttribute('#backup-files tr[data-backup]', 'data-backup');
  await shot(page, 'backup-made');

  // After the backup: line 7 goes, line 8 comes.
  await goto(page, '#/equipment', '#page-equipment');
  await confirmed(page, '#lines tr[data-line="7"] [data-action=delete]');
  await until(async () => (await page.locator('#lines tr[data-line="7"]').count()) === 0, T);
  await page.click('#line-new');
  await page.fill('#f-lineNo', '8');
  await page.fill('#f-port', '');
  await page.uncheck('#f-enabled');
  await page.click('#line-submit');
  await page.waitForSelector('#lines tr[data-line="8"]', { timeout: T });

  // The restore: what the file holds, the stores it replaces, the wait, the outcome.
  await goto(page, '#/system/backup', '#page-backup');
  await page.click(`#backup-files tr[data-backup="${name}"] [data-action=restore]`);
  await page.waitForSelector('#restore-form', { timeout: T });
  const holds = await page.textContent('#restore-holds');
  check(holds.includes('зашифрована') && holds.includes('журнал событий'), `what the backup holds: "${holds}"`);
  await page.click('#restore-start');
  await page.waitForSelector('#confirm', { state: 'visible', timeout: T });
  const replaced = await page.textContent('#restore-replaced');
  for (const store of ['конфигурация оборудования', 'учётные записи операторов', 'журнал событий'])
    check(replaced.includes(store), `the confirmation names ${store}: "${replaced}"`);
  await shot(page, 'restore-confirm');
  // While the back end restarts, the page's requests fail: that is expected.
  w.allow(/status of 50[23]|Failed to load resource|ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|net::/);
  await page.click('#confirm-yes');
  await page.waitForSelector('#restore-state [data-phase=restarting], #restore-state [data-phase=checking], #restore-state [data-phase=signIn], #restore-state [data-phase=done]', { timeout: 60000 });
  await shot(page, 'restore-waiting');
  // The restored operator accounts may ask for a sign-in; the page comes back to the restore.
  await until(async () => {
    if (await page.isVisible('#login-form').catch(() => false)) await signIn(page, args.login, args.password);
    return page.isVisible('#restore-state [data-phase=done], #restore-state [data-phase=failed]').catch(() => false);
  }, 180000, 500);
  const outcome = await page.textContent('#restore-state');
  check((await page.getAttribute('#restore-outcome', 'data-outcome')) === 'ok', `the restore's outcome: "${outcome}"`);
  check(/восстановлен/i.test(outcome), `the outcome as the back end journaled it: "${outcome}"`);
  await shot(page, 'restore-done');
  w.clearAllowed();
  await goto(page, '#/equipment', '#page-equipment');
  await page.waitForSelector('#lines tr[data-line="7"]', { timeout: T });
  check((await page.locator('#lines tr[data-line="8"]').count()) === 0, 'the line made after the backup is gone');
  await shot(page, 'restored-equipment');

  // HTTPS with a certificate made here, and the page over it.
  await goto(page, '#/system/https', '#page-https');
  await page.fill('#tls-self-hosts', '127.0.0.1');
  await page.fill('#tls-self-days', '30');
  await page.fill('#tls-self-addr', args.https);
  await confirmed(page, '#tls-self-form-submit');
  await page.waitForSelector('#tls-active[data-active=yes]', { timeout: T });
  for (const id of ['#tls-subject', '#tls-issuer', '#tls-validity', '#tls-fingerprint']) await textOf(page, id, /\S/);
  const shown = await page.textContent('#tls-fingerprint');
  check(hexOnly(shown) === hexOnly(await presented(args.https)), `the fingerprint shown is the listener's: ${shown}`);
  await shot(page, 'https');
  const url = await page.getAttribute('#tls-url', 'href');
  check(url.startsWith(`https://${args.https}`), `the listener's address: ${url}`);
  const secure = await context.newPage();
  const ws = watch(secure, 'https');
  const res = await secure.goto(url);
  check(res.ok() && res.url().startsWith('https://'), `the page over HTTPS: ${res.status()} ${res.url()}`);
  await secure.waitForSelector('#login-form, #page-dashboard', { timeout: T });
  if (await secure.isVisible('#login-form')) await signIn(secure, args.login, args.password);
  await secure.waitForSelector('#page-dashboard', { timeout: T });
  await shot(secure, 'https-page');
  await secure.close();
  await confirmed(page, '#tls-disable');
  await page.waitForSelector('#tls-active[data-active=no]', { timeout: T });
  // A pair that is no certificate and key: the back end's refusal on the form, the listener off.
  w.allow(/status of 400/);
  await page.fill('#f-certPem', '-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n');
  await page.fill('#f-keyPem', '-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n');
  await confirmed(page, '#tls-custom-form-submit');
  const pairRefused = await textOf(page, '#tls-custom-form [role=alert]', /Сертификат и ключ не подходят/);
  await shot(page, 'https-pair-refused');
  check((await page.getAttribute('#tls-active', 'data-active')) === 'no', `a refused pair leaves the listener off: "${pairRefused}"`);

  // The video service: its address with the user information masked, its camera, the door's recording.
  await goto(page, '#/system/video', '#page-video');
  const withUser = args.video.replace('http://', 'http://viewer:Video-Secret-9@');
  await page.fill('#f-baseUrl', withUser);
  await page.click('#video-form-submit');
  await textOf(page, '#video-address', /\*\*\*/);
  check(!(await page.content()).includes('Video-Secret-9'), 'the address\'s password is not on the page');
  await page.waitForSelector('#video-probe[data-reachable=yes]', { timeout: T });
  await page.click('#video-fetch');
  await page.waitForSelector('#video-cameras tr[data-camera=cam1]', { timeout: T });
  await page.check('#video-cameras tr[data-camera=cam1] input[type=checkbox]');
  await page.click('#video-save');
  await page.waitForSelector('#video-cameras tr[data-camera=cam1] [data-camera-state]', { timeout: T });
  const door = `#video-objects [data-video-object="${args.door}"]`;
  await page.waitForSelector(door, { timeout: T });
  await page.click(`${door} [data-action=record]`);
  await textOf(page, `${door} [data-outcome]`, /запись/i);
  await page.click(`${door} [data-action=snapshot]`);
  await textOf(page, `${door} [data-outcome]`, /Снимок/);
  await page.click('#video-play');
  await page.waitForSelector('#video-player', { timeout: T });
  await page.click('#video-pause');
  await textOf(page, '#video-archive [data-outcome]', /pause/);
  await shot(page, 'video');
  await page.click('#video-close');
  await page.waitForSelector('#video-player', { state: 'detached', timeout: T });
  return [...w.errors, ...ws.errors];
}

async function phaseAdapters(context) {
  const page = context.pages()[0] ?? (await context.newPage());
  const w = watch(page, 'adapters');
  await page.goto(`${base}/app/`);
  await signIn(page, args.login, args.password);
  await page.waitForSelector('#page-dashboard', { state: 'visible', timeout: T });
  await goto(page, '#/maintenance/adapters', '#page-adapters');
  await page.fill('#adapter-timeoutMs', '1500');
  await page.fill('#adapter-broadcast', '127.255.255.255');
  await page.fill('#adapter-port', args['at-port']);
  // The discovery service may still be starting: the operator scans again until it answers.
  const found = await until(async () => {
    await page.click('#adapter-scan-start');
    await page.waitForSelector('#adapter-scan-start:text-is("Поиск…")', { timeout: T });
    await page.waitForSelector('#adapter-scan-start:text-is("Искать")', { timeout: 30000 });
    return (await page.getAttribute('#adapter-scan-result', 'data-outcome')) === 'ok' && (await page.locator('#adapters tr[data-adapter]').count()) === 2;
  }, 60000, 1000);
  check(found, `the scan found both adapters: ${await page.textContent('#adapter-scan-result').catch(() => '')}`);
  await shot(page, 'adapters-found');
  const wired = '#adapters tr[data-adapter="02:00:00:00:00:81"]';
  const other = '#adapters tr[data-adapter="02:00:00:00:00:80"]';
  await page.fill('#adopt-mask', '255.0.0.0');
  await page.fill('#adopt-gateway', '127.0.0.1');
  await page.fill(`${wired} input[aria-label="Новый адрес"]`, '127.0.0.82');
  await page.fill(`${wired} input[aria-label="TCP-порт"]`, args['tcp-port']);
  await page.click(`${wired} [data-action=check]`);
  await page.waitForSelector(`${wired} td[data-result]:not([data-result=""])`, { timeout: 30000 });
  await page.waitForSelector(`${wired} [data-step=check]`, { timeout: 30000 });
  await page.click(`${wired} [data-action=adopt]`);
  await page.waitForSelector(`${wired} [data-answers-at="127.0.0.82:${args['tcp-port']}"]`, { timeout: 90000 });
  check((await page.getAttribute(`${wired} td[data-result]`, 'data-result')) === 'ok', `the adoption: ${await page.textContent(`${wired} td[data-result]`)}`);
  // The other one in a batch of its own.
  await page.fill(`${other} input[aria-label="Новый адрес"]`, '127.0.0.83');
  await page.check(`${other} input[type=checkbox]`);
  await page.click('#adopt-batch');
  await page.waitForSelector(`${other} [data-answers-at^="127.0.0.83"]`, { timeout: 90000 });
  await shot(page, 'adapters-adopted');

  // A line on the adopted adapter's address and port, and the reader behind it comes online.
  await page.click(`${wired} [data-answers-at] a`);
  await page.waitForSelector('#line-form', { timeout: T });
  check((await page.inputValue('#f-port')) === `tcp://127.0.0.82:${args['tcp-port']}`, 'the line form has the adapter\'s address');
  check((await page.inputValue('#f-lineType')) === 'TCP', 'the line is a TCP line');
  await page.click('#line-submit');
  await page.waitForSelector('#lines tr[data-line="1"]', { timeout: T });
  await page.click('#device-new');
  await page.fill('#f-osdpAddr', '0');
  await page.selectOption('#f-secureMode', 'plaintext');
  await page.click('#device-submit');
  await page.waitForSelector('#page-device', { timeout: T });
  await page.waitForSelector('#device-link [data-comm=online]', { timeout: 45000 });
  return w.errors;
}

// HTTPS pages carry the certificate made in the test, which no authority signed.
await runPhase(args, { equipment: phaseEquipment, system: phaseSystem, adapters: phaseAdapters }, { ignoreHTTPSErrors: true });
