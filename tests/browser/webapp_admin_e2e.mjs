// Browser tests of the administration pages in Debian's headless chromium, against the real back
// end on loopback (run by webapp_admin_browser_test.cpp, which starts the installation and answers
// the requests for the simulated reader and relay).
//
//   --phase site: the whole installation with its line and two devices (a reader, an I/O module):
//     a door made from its type's form, a bound it declares refused beside the field (by the form,
//     and by the server for a form made from another definition), its slots bound to the devices'
//     components; a person, a card typed in decimal (stored as the reader reports it), a second
//     card with the same code refused naming its holder, a pass to the door with what it opens;
//     the card opens the door at the simulated reader; a bulk import whose bad rows are refused
//     each with its text and left out; a custom field that cannot become required, said beside the
//     field; a presence zone and a perimeter with who is inside and their confirmed resets; a time
//     template and what it means on a date; a production calendar fetched, changed and saved;
//     every administration page loads without a console error (a screenshot of each).
//   --phase rights: a fresh back end whose first account is still on its default password: roles
//     and operators made through the pages (rights as a grid); an operator whose role lacks the
//     persons right sees no persons page; a change of the role of a signed-in operator holds at
//     their next request; an operator's session ended from the sessions page.
//   --phase persons-stream: a fresh back end with 1000 persons, reached through a proxy on loopback
//     that holds the persons list's answer after its first part: the page shows its first rows
//     and says the list is still coming while the rest is held; once it is let go the count
//     and the search answer for the whole list.
// Other arguments: --url, --login, --password, --chromium, --playwright, --profile, --shots, and
// for the site --reader and --io (the devices' ids).
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { ask, check, Failure, launch, log, parseArgs, sleep, until, watch } from './lib/harness.mjs';
import { pageTools } from './lib/pages.mjs';

const args = parseArgs();
const base = args.url;
const T = 15000;
const { apiSession, shot, signIn, opened, offered, fromMenu } = pageTools(args, T);

async function go(page, hash, root) {
  const url = `${base}/app/${hash}`;
  // The same address again changes nothing in the page: it is loaded afresh instead.
  if (page.url() === url) await page.reload();
  else await page.goto(url);
  await opened(page, root);
}

async function text(page, selector) {
  await page.waitForSelector(selector, { timeout: T });
  return (await page.textContent(selector)) ?? '';
}

/** The id at the end of the page's address ("#/persons/12" → 12). */
function idOf(page) {
  const m = /\/(\d+)(?:\?.*)?$/.exec(page.url());
  check(m, `no id in the address ${page.url()}`);
  return Number(m[1]);
}

async function relayIs(want, ms) {
  return until(async () => (await ask('relay')) === want, ms, 150);
}

/** Answers of GET access-object-types as a form made from another definition would have read them. */
async function staleDefinitions(page, change) {
  await page.route('**/api/hw/api/v1/access-object-types', async (route) => {
    const res = await route.fetch();
    const types = await res.json();
    for (const x of types ?? []) if (x.type === 'door') change(x.components.params);
    await route.fulfill({ response: res, json: types });
  });
}

async function phaseSite(context) {
  const page = context.pages()[0] ?? (await context.newPage());
  const w = watch(page, 'site');
  await page.goto(`${base}/app/`);
  await signIn(page, args.login, args.password);
  await page.waitForSelector('#page-dashboard', { state: 'visible', timeout: T });
  const api = await apiSession(args.login, args.password);

  // ---- A door from its type's form ----
  await go(page, '#/access-config/new?type=door', '#aocfg-form');
  await page.waitForSelector('#aocfg-type-slots', { timeout: T });
  const hint = await text(page, '[data-field="p.localUnlockTimeSec"] .hint');
  check(hint.includes('от 0 до 600') && hint.includes('По умолчанию: 5'), `the param says its kind, bounds and default: "${hint}"`);
  await page.fill('#aocfg-name', 'Главный вход');
  await page.fill('#param-localUnlockTimeSec', '700');
  await page.click('#aocfg-form-submit');
  const own = await text(page, '[data-field="p.localUnlockTimeSec"] .field-error');
  check(own.includes('Не больше 600'), `the form refuses a value beyond the declared bound: "${own}"`);
  await shot(page, 'aocfg-bound-form');

  // The server's own bounds, met by a form made from another definition of the type: an option it
  // does not offer, and (where the server checks them) a duration beyond its bound.
  const probe = await api('POST', '/api/hw/api/v1/access-objects', { type: 'door', name: 'probe', props: { localUnlockTimeSec: 700 } });
  const intBounds = probe.status === 400;
  if (probe.status === 201) await api('DELETE', `/api/hw/api/v1/access-objects/${probe.json.accessObjectId}`);
  log(intBounds ? 'the server checks the integer bounds of props' : 'the server does not check integer bounds of props: the option bound is tested');
  await staleDefinitions(page, (params) => {
    for (const p of params) {
      if (p.key === 'localUnlockTimeSec') p.max = 100000;
      if (p.key === 'doorHeldSoundEnabled') p.options.push({ value: 'maybe', title: 'Может быть' });
    }
  });
  w.allow(/status of 400/);
  await go(page, '#/access-config/new?type=door', '#aocfg-form');
  await page.fill('#aocfg-name', 'Главный вход');
  await page.selectOption('#param-doorHeldSoundEnabled', 'maybe');
  await page.click('#aocfg-form-submit');
  const optionRefusal = await text(page, '[data-field="p.doorHeldSoundEnabled"] .field-error');
  check(
    optionRefusal.includes('«Звуковое предупреждение незакрытой двери»') && optionRefusal.includes('допустимы "no", "yes"'),
    `the server's refusal of an option shows beside its field: "${optionRefusal}"`,
  );
  await shot(page, 'aocfg-bound-server');
  if (intBounds) {
    await page.selectOption('#param-doorHeldSoundEnabled', '');
    await page.fill('#param-localUnlockTimeSec', '700');
    await page.click('#aocfg-form-submit');
    await until(async () => ((await page.textContent('[data-field="p.localUnlockTimeSec"] .field-error').catch(() => '')) ?? '').includes('«Время закрытия замка»'), T);
    const intRefusal = await text(page, '[data-field="p.localUnlockTimeSec"] .field-error');
    check(intRefusal.includes('«Время закрытия замка»'), `the server's refusal of a bound shows beside its field: "${intRefusal}"`);
  }
  await page.unroute('**/api/hw/api/v1/access-object-types');
  w.clearAllowed();
  check((await api('GET', '/api/hw/api/v1/access-objects')).json === null, 'no object was made by the refused forms');

  await go(page, '#/access-config/new?type=door', '#aocfg-form');
  await page.fill('#aocfg-name', 'Главный вход');
  await page.fill('#param-localUnlockTimeSec', '4');
  await page.fill('#param-doorHeldMaxSec', '1');
  // The simulator's door contact reads closed while its input is off.
  await page.selectOption('#param-invertDoorClosed', 'true');
  await page.click('#aocfg-form-submit');
  await page.waitForSelector('#page-aocfg-object #slots', { timeout: T });
  const door = idOf(page);
  const stored = (await api('GET', `/api/hw/api/v1/access-objects/${door}`)).json;
  check(stored.props.localUnlockTimeSec === 4 && stored.props.invertDoorClosed === true, `the door's props as the form gave them: ${JSON.stringify(stored.props)}`);
  const missing = await text(page, '#aocfg-missing');
  check(missing.includes('Считыватель') && missing.includes('Замок') && missing.includes('Кнопка выхода'), `the unbound required slots are named: "${missing}"`);
  await go(page, '#/access-config', '#unconfigured');
  check((await page.locator(`#unconfigured li[data-object="${door}"]`).count()) === 1, 'the new door is on the unconfigured list');
  await shot(page, 'aocfg-unconfigured');

  // Its slots bound to the devices' components.
  await go(page, `#/access-config/${door}`, '#slots');
  for (const [slot, device, no] of [
    ['reader:0', args.reader, 0],
    ['relay:0', args.io, 0],
    ['contact:0', args.io, 0],
    ['contact:1', args.io, 1],
  ]) {
    const row = `#slots tr[data-slot="${slot}"]`;
    await page.selectOption(`${row} [data-bind=device]`, String(device));
    await page.waitForSelector(`${row} [data-bind=component] option[value="${no}"]`, { state: 'attached', timeout: T });
    await page.selectOption(`${row} [data-bind=component]`, String(no));
    await page.click(`${row} [data-action=bind]`);
    await page.waitForSelector(`#slots tr[data-slot="${slot}"][data-bound="${device}:${no}"]`, { timeout: T });
  }
  await page.waitForSelector('#aocfg-complete', { timeout: T });
  await shot(page, 'aocfg-object');
  await go(page, '#/access-config', '#unconfigured');
  check((await page.locator(`#unconfigured li[data-object="${door}"]`).count()) === 0, 'the bound door leaves the unconfigured list');

  // ---- A person with a card and a pass ----
  await go(page, '#/persons/new', '#person-form');
  await page.fill('#person-name-input', 'Иванова Мария');
  await page.click('#person-form-submit');
  await page.waitForSelector('#page-person #person-identifiers', { timeout: T });
  const person = idOf(page);
  check((await text(page, '#person-name')) === 'Иванова Мария', 'the card shows the new person');
  await page.click('#card-add');
  await page.fill('#card-code', '169552957');
  await page.waitForSelector('#card-normalized[data-code="0a1b2c3d"]', { timeout: T });
  check((await text(page, '#card-normalized')).includes('0a1b2c3d'), 'the stored form of the code shows before saving');
  await page.click('#card-form-submit');
  await page.waitForSelector('#identifiers tr[data-code="0a1b2c3d"]', { timeout: T });
  await shot(page, 'person-card');

  // The same card again: the refusal names who holds it.
  w.allow(/status of 409/);
  await page.click('#card-add');
  await page.fill('#card-code', '0x0A1B2C3D');
  await page.click('#card-form-submit');
  const conflict = await text(page, '#card-conflict');
  check(conflict.includes('0a1b2c3d') && conflict.includes('Иванова Мария'), `the conflict names the card and its holder: "${conflict}"`);
  check((await page.getAttribute('#card-conflict a', 'href')) === `#/persons/${person}`, 'the holder is linked');
  await shot(page, 'card-conflict');
  w.clearAllowed();
  await page.click('#card-form button:text-is("Отмена")');

  await page.click('#pass-issue');
  await page.waitForSelector('#pass-form', { timeout: T });
  await page.check('#pass-ignore-time');
  await page.check(`#pass-object-choice input[data-object="${door}"]`);
  await page.click('#pass-form-submit');
  await page.waitForSelector(`#page-pass #grants li[data-grant="${door}"]`, { timeout: T });
  const grants = await text(page, '#grants');
  check(grants.includes('Главный вход') && grants.includes('напрямую'), `the pass says what it opens: "${grants}"`);
  await shot(page, 'pass');

  // ---- The card at the simulated reader opens the door ----
  const ready = await ask('ready');
  check(ready === 'ok', `the services hold the door and the permissions: ${ready}`);
  check(await relayIs('off', T), 'the lock relay is off before the card');
  check((await ask('card 0a1b2c3d')) === 'ok', 'the card was presented');
  check(await relayIs('on', T), 'the card opened the door: the lock relay is on');
  await until(async () => {
    await go(page, `#/persons/${person}`, '#person-passages');
    return (await page.locator('#person-events li[data-type="access.granted"]').count()) > 0;
  }, T, 1000);
  check((await page.locator('#person-events li[data-type="access.granted"]').count()) > 0, 'the passage is on the person\'s card');

  // ---- A bulk import of good and bad rows ----
  const csv = 'ФИО;Карта\nПетров Пётр;305419896\n;77\nСидорова Анна;12 34\nКузнецов Иван;169552957\nСмирнова Ольга;\n';
  await go(page, '#/persons/import', '#import-file');
  await page.setInputFiles('#import-input', { name: 'persons.csv', mimeType: 'text/csv', buffer: Buffer.from(csv, 'utf8') });
  await page.waitForSelector('#import-summary', { timeout: T });
  check((await page.inputValue('[data-target="ФИО"]')) === 'name' && (await page.inputValue('[data-target="Карта"]')) === 'card', 'the columns are mapped by their names');
  await page.waitForSelector('#import-known[data-bad="2"]', { timeout: T });
  const preview = await text(page, '#import-preview-rows');
  check(preview.includes('Пустое ФИО') && preview.includes('код карты "12 34" содержит недопустимые символы'), `the preview gives the known refusals: "${preview}"`);
  check(preview.includes('12345678'), 'the preview shows the cards as they will be stored');
  await shot(page, 'import-preview');
  await page.click('#import-start');
  await page.waitForSelector('#import-result', { timeout: T });
  await page.waitForSelector('#import-progress[data-done="5"][data-total="5"]', { state: 'attached', timeout: T });
  const outcome = await page.$$eval('#import-rows tbody tr[data-row]', (rows) => rows.map((r) => [r.querySelector('[data-status]').getAttribute('data-status'), r.lastElementChild.textContent]));
  const want = [
    ['created', ''],
    ['error', 'Пустое ФИО'],
    ['error', 'код карты "12 34" содержит недопустимые символы'],
    ['error', 'Карта 0a1b2c3d уже принадлежит персоне «Иванова Мария»'],
    ['created', ''],
  ];
  check(JSON.stringify(outcome) === JSON.stringify(want), `every row's outcome with its text: ${JSON.stringify(outcome)}`);
  const names = ((await api('GET', '/api/perm/api/v1/persons')).json ?? []).map((p) => p.displayName);
  check(names.includes('Петров Пётр') && names.includes('Смирнова Ольга'), `the good rows are imported: ${names}`);
  check(!names.includes('Сидорова Анна') && !names.includes('Кузнецов Иван') && names.length === 3, `the bad rows are left out: ${names}`);
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: T }), page.click('#import-download')]);
  const file = await readFile(await download.path(), 'utf8');
  check(file.includes('Карта 0a1b2c3d уже принадлежит персоне «Иванова Мария»') && file.includes('Смирнова Ольга'), `the per-row result can be saved: ${file}`);
  await shot(page, 'import-result');

  // A file in Windows-1251: flagged from its bytes before anything is sent, read so at the
  // operator's word after a preview of its names, and its person named right.
  const cp1251 = (str) => Buffer.from([...str].map((ch) => {
    const c = ch.codePointAt(0);
    if (c < 0x80) return c;
    if (c >= 0x410 && c <= 0x44f) return c - 0x410 + 0xc0;
    if (c === 0x401) return 0xa8;
    if (c === 0x451) return 0xb8;
    throw new Error(`no Windows-1251 byte for ${ch}`);
  }));
  const before1251 = ((await api('GET', '/api/perm/api/v1/persons')).json ?? []).length;
  await go(page, '#/persons/import', '#import-file');
  await page.setInputFiles('#import-input', { name: 'office.csv', mimeType: 'text/csv', buffer: cp1251('ФИО;Карта\nКузьмина Елена Петровна;\n') });
  await page.waitForSelector('#import-encoding', { timeout: T });
  check((await page.locator('#import-mapping, #import-start').count()) === 0, 'nothing of a file not in UTF-8 is offered for import before its encoding is chosen');
  const decoded = await text(page, '#import-encoding-preview');
  check(decoded.includes('Кузьмина Елена Петровна') && !decoded.includes('\ufffd'), `the preview shows the names read as Windows-1251: "${decoded}"`);
  await shot(page, 'import-encoding');
  await page.click('#import-encoding-apply');
  await page.waitForSelector('#import-summary[data-encoding=windows-1251]', { timeout: T });
  await page.waitForSelector('#import-known[data-bad="0"]', { timeout: T });
  check((await text(page, '#import-preview-rows')).includes('Кузьмина Елена Петровна'), 'the preview rows read right');
  await page.click('#import-start');
  await page.waitForSelector('#import-progress[data-done="1"][data-total="1"]', { state: 'attached', timeout: T });
  const after1251 = ((await api('GET', '/api/perm/api/v1/persons')).json ?? []).map((p) => p.displayName);
  check(after1251.length === before1251 + 1 && after1251.includes('Кузьмина Елена Петровна'), `the person is named right: ${after1251}`);
  check(!after1251.some((n) => n.includes('\ufffd')), 'no person with unreadable letters');

  // ---- A custom field that cannot become required ----
  await go(page, '#/persons/fields', '#field-definitions');
  await page.click('#field-new');
  await page.fill('#field-name', 'Табельный номер');
  await page.click('#field-form-submit');
  await page.waitForSelector('#definitions tr[data-field]', { timeout: T });
  await page.click('#field-template-new');
  await page.fill('#field-template-form [data-field=name] input', 'Штат');
  await page.selectOption('#field-template-form select[aria-label="Добавить поле…"]', { label: 'Табельный номер' });
  await page.click('#field-template-form-submit');
  await page.waitForSelector('#templates li[data-template]', { timeout: T });
  await go(page, `#/persons/${person}`, '#person-fields');
  await page.click('#fields-edit');
  await page.selectOption('#fields-template', { label: 'Штат' });
  await page.click('#fields-form-submit');
  await until(async () => ((await page.textContent('#person-fields').catch(() => '')) ?? '').includes('Шаблон: Штат'), T);
  await go(page, '#/persons/fields', '#field-definitions');
  await page.click('#definitions tr[data-field] [data-action=edit]');
  w.allow(/status of 400/);
  await page.check('#field-required');
  await page.click('#field-form-submit');
  const required = await text(page, '[data-error-of=required]');
  check(required.includes('Поле нельзя сделать обязательным: у 1 персон нет значения'), `the refusal shows beside the field: "${required}"`);
  await shot(page, 'fields-refusal');
  w.clearAllowed();

  // ---- Policies: a zone and a perimeter, who is inside, and the confirmed resets ----
  await go(page, '#/policies?kind=zone', '#policies');
  await page.click('#policy-new');
  await page.fill('#policy-label', 'Офис');
  await page.fill('#policy-timeoutSec', '3600');
  await page.click('#policy-form-submit');
  await page.waitForSelector('#policy-list tr[data-policy="ofis"]', { timeout: T });
  await go(page, '#/policies?kind=perimeter', '#policies');
  await page.click('#policy-new');
  await page.fill('#policy-name', 'hall');
  await page.click('#policy-form-submit');
  await page.waitForSelector('#policy-list tr[data-policy="hall"]', { timeout: T });
  check((await ask(`presence ofis ${person}`)) === 'ok' && (await ask(`apb hall ${person}`)) === 'ok', 'the access runtime has the person inside');
  await go(page, `#/persons/${person}`, '#person-presence');
  await page.waitForSelector('#person-inside', { timeout: T });
  const inside = await text(page, '#person-inside');
  check(inside.includes('Офис') && inside.includes('hall'), `the card says where the person is: "${inside}"`);
  await go(page, '#/policies?kind=zone&name=ofis', '#occupancy');
  await page.click(`#occupancy-list tr[data-person="${person}"] [data-action=reset]`);
  await page.waitForSelector('#confirm', { state: 'visible', timeout: T });
  check((await text(page, '#confirm')).includes('Иванова Мария'), 'the reset names whom it clears');
  await page.click('#confirm-yes');
  await page.waitForSelector('#occupancy-empty', { timeout: T });
  await go(page, '#/policies?kind=perimeter&name=hall', '#occupancy');
  await page.waitForSelector(`#occupancy-list tr[data-person="${person}"]`, { timeout: T });
  await shot(page, 'policies-apb');
  await page.click('#occupancy-reset-all');
  await page.click('#confirm-yes');
  await page.waitForSelector('#occupancy-empty', { timeout: T });
  check(((await api('GET', '/api/access-runtime/api/v1/apb/occupancy?perimeter=hall')).json.items ?? []).length === 0, 'the perimeter is clear in the access runtime');

  // ---- A time template and what it means on a date ----
  await go(page, '#/schedules', '#page-schedules');
  await page.click('#time-template-new');
  await page.fill('#tt-name', 'Рабочее время');
  await page.fill('#tt-edit-normal input.intervals', '09:00-18:00');
  await page.press('#tt-edit-normal input.intervals', 'Tab');
  await page.waitForSelector('#tt-edit-normal[data-profile^="000"]', { timeout: T });
  await page.click('#tt-save');
  await page.waitForSelector('#time-templates li[data-template]', { timeout: T });
  const tt = ((await api('GET', '/api/hw/api/v1/access-object-time-templates')).json ?? [])[0];
  check(tt?.profiles.normal === '0'.repeat(108) + '1'.repeat(108) + '0'.repeat(72), `the template's profile: ${JSON.stringify(tt?.profiles)}`);
  await page.selectOption('#meaning-source', { label: 'Шаблон «Рабочее время»' });
  await page.fill('#meaning-date', '2026-03-03');
  const meaning = await text(page, '#meaning');
  check(meaning.includes('открыт 09:00–18:00'), `what the schedule means on the date: "${meaning}"`);
  await shot(page, 'schedule-meaning');

  // ---- A door's schedule copied from a template names it and the day of the copy ----
  await page.click('#time-template-new');
  await page.fill('#tt-name', 'Круглые сутки');
  await page.click('#tt-save');
  await page.waitForSelector('#time-templates li[data-template] >> text=Круглые сутки', { timeout: T });
  await go(page, `#/access-config/${door}`, '#aocfg-params');
  await page.click('#aocfg-edit');
  await page.waitForSelector('#aocfg-schedule', { timeout: T });
  if (await page.isVisible('#aocfg-schedule-add')) await page.click('#aocfg-schedule-add');
  await page.selectOption('#aocfg-schedule-template', { label: 'Круглые сутки' });
  const copyNote = await text(page, '#aocfg-schedule-source');
  check(copyNote.includes('«Круглые сутки»') && copyNote.includes('не применяются'), `the form says where the schedule comes from: "${copyNote}"`);
  await page.click('#aocfg-form-submit');
  await page.waitForSelector('#aocfg-schedule-copied', { timeout: T });
  const copied = await text(page, '#aocfg-schedule-copied');
  check(copied.includes('«Круглые сутки»') && copied.includes(String(new Date().getFullYear())) && copied.includes('не применяются'), `the door names the template its schedule was copied from: "${copied}"`);
  const storedDoor = (await api('GET', `/api/hw/api/v1/access-objects/${door}`)).json;
  check(storedDoor?.props?.scheduleSource?.name === 'Круглые сутки' && typeof storedDoor.props.scheduleSource.copiedAt === 'string', `the copy's origin is kept with the door: ${JSON.stringify(storedDoor?.props)}`);
  await shot(page, 'schedule-copied');
  // The schedules page says it too, beside the door's schedule.
  await go(page, '#/schedules', '#page-schedules');
  const listed = await text(page, `#object-schedules li[data-object="${door}"] [data-schedule-source]`);
  check(listed.includes('«Круглые сутки»') && listed.includes('не применяются'), `the schedules page names the template of the door's schedule: "${listed}"`);

  // ---- A production calendar fetched, a day changed, saved ----
  await go(page, '#/schedules/calendars', '#page-calendars');
  const year = Number(await page.inputValue('#cal-year'));
  await page.click('#cal-fetch');
  await page.waitForSelector('#cal-year-grid', { timeout: T });
  const day = `${year}-03-03`;
  const before = await page.getAttribute(`#cal-year-grid [data-date="${day}"]`, 'data-type');
  await page.click(`#cal-year-grid [data-date="${day}"]`);
  const after = await page.getAttribute(`#cal-year-grid [data-date="${day}"]`, 'data-type');
  check(before !== after, `a click changes the day's type: ${before} → ${after}`);
  await page.click('#cal-save');
  await until(async () => (await api('GET', '/api/hw/api/v1/production-calendars')).json?.some((c) => c.year === year && c.days[day] === after), T);
  check((await api('GET', '/api/hw/api/v1/production-calendars')).json?.some((c) => c.year === year && c.days[day] === after), 'the changed day is stored');
  await shot(page, 'calendar');

  // ---- Every administration page ----
  const pages = [
    ['persons', '#/persons', '#page-persons'],
    ['persons-search', '#/persons?q=иван', '#page-persons'],
    ['passes', '#/passes', '#page-passes'],
    ['pass-templates', '#/passes/templates', '#page-pass-templates'],
    ['aocfg', '#/access-config', '#page-aocfg'],
    ['aocfg-templates', '#/access-config/templates', '#page-aocfg-templates'],
    ['schedules', `#/schedules?object=${door}`, '#page-schedules'],
    ['calendars', '#/schedules/calendars', '#page-calendars'],
    ['policies', '#/policies?kind=perimeter', '#page-policies'],
    ['policies-zones', '#/policies?kind=zone', '#page-policies'],
    ['operators', '#/security', '#page-operators'],
    ['roles', '#/security/roles?role=1', '#page-roles'],
    ['sessions', '#/security/sessions', '#page-sessions'],
    ['security-settings', '#/security/settings', '#page-security-settings'],
  ];
  for (const [name, hash, root] of pages) {
    await go(page, hash, root);
    await shot(page, name);
  }
  await go(page, '#/persons?q=иван', '#page-persons');
  await page.waitForSelector('#persons-count[data-count="1"]', { timeout: T });
  return w.errors;
}

async function phaseRights(context) {
  const admin = context.pages()[0] ?? (await context.newPage());
  const w = watch(admin, 'admin');
  await admin.goto(`${base}/app/`);
  await signIn(admin, args.login, args.password);
  await admin.waitForSelector('#password-form', { state: 'visible', timeout: T });
  const password = 'Admin-Pass-2026!';
  await admin.fill('#current-password', args.password);
  await admin.fill('#new-password', password);
  await admin.fill('#repeat-password', password);
  await admin.click('#password-form-submit');
  await admin.waitForSelector('#page-dashboard', { state: 'visible', timeout: T });
  check(await offered(admin, 'persons'), 'the administrator is offered the persons');

  // Two roles through the grid, and an operator of each.
  const role = async (name, rights) => {
    await go(admin, '#/security/roles', '#page-roles');
    await admin.click('#role-new');
    await admin.fill('#role-name', name);
    for (const [area, level] of rights) await admin.check(`#role-new-rights tr[data-area="${area}"] input[value="${level}"]`);
    await admin.click('#role-form-submit');
    await admin.waitForSelector(`#roles li:has-text("${name}")`, { timeout: T });
  };
  await role('Охрана', [['journal.events', 'read'], ['access.config', 'read']]);
  await role('Бюро пропусков', [['iam.persons', 'full'], ['iam.passes', 'full'], ['iam.templates', 'read']]);
  await shot(admin, 'roles-grid');
  const operator = async (login, roleName) => {
    await go(admin, '#/security', '#page-operators');
    await admin.click('#operator-new');
    await admin.fill('#operator-login', login);
    await admin.fill('#operator-name', login);
    await admin.fill('#operator-password', `${login}-Pass-2026`);
    await admin.selectOption('#operator-role', { label: roleName });
    await admin.click('#operator-form-submit');
    await admin.waitForSelector(`#operators tr[data-operator="${login}"]`, { timeout: T });
  };
  await role('Аудит', [['security.operators', 'read'], ['equipment.backup', 'read'], ['security.secrets', 'read'], ['iam.templates', 'read']]);
  await operator('guard', 'Охрана');
  await operator('clerk', 'Бюро пропусков');
  await operator('auditor', 'Аудит');
  await shot(admin, 'operators-list');

  // An operator who may read settings but not change them is offered no save: the forms show
  // the values in fields that take no input, and say who may change them.
  const ap = (await another('auditor')).pages()[0];
  const wa = watch(ap, 'auditor');
  await ap.goto(`${base}/app/`);
  await signIn(ap, 'auditor', 'auditor-Pass-2026');
  await ap.waitForSelector('#page-dashboard', { state: 'visible', timeout: T });
  for (const [hash, root, form] of [
    ['#/passes/templates', '#page-pass-templates', '#lifecycle-form'],
    ['#/security/settings', '#page-security-settings', '#settings-form'],
    ['#/system/backup', '#page-backup', '#backup-settings-form'],
  ]) {
    await go(ap, hash, root);
    await ap.waitForSelector(`${form}[data-read-only]`, { timeout: T });
    check((await ap.locator(`${form} button[type=submit]`).count()) === 0, `${form}: no save offered to a reader`);
    const enabled = await ap.locator(`${form} input:enabled, ${form} select:enabled`).count();
    check(enabled === 0, `${form}: ${enabled} fields take input from a reader`);
    check(((await ap.textContent(`${form}-read-only`)) ?? '').includes('может оператор'), `${form}: says who may change it`);
  }
  await shot(ap, 'settings-read-only');
  await ap.context().close();
  check(wa.errors.length === 0, wa.errors.join('; '));

  // The guard's role lacks the persons right: no persons page, and a clear refusal on a link.
  const gp = (await another('guard')).pages()[0];
  const wg = watch(gp, 'guard');
  await gp.goto(`${base}/app/`);
  await signIn(gp, 'guard', 'guard-Pass-2026');
  await gp.waitForSelector('#page-dashboard', { state: 'visible', timeout: T });
  check((await gp.locator('nav.nav a[data-nav=persons]').count()) === 0, 'no persons in the navigation without the right');
  check((await gp.locator('nav.nav a[data-nav=journal]').count()) === 1, 'the guard is offered the journal');
  await gp.goto(`${base}/app/#/persons`);
  const refusal = await text(gp, '#forbidden');
  check(refusal.includes('Недостаточно прав') && refusal.includes('Персоны'), `the refusal says what and why: "${refusal}"`);
  check((await gp.locator('#page-persons').count()) === 0, 'the persons page is not drawn');
  await shot(gp, 'persons-forbidden');
  return { admin, w, wg };
}

/** The clerk's part of the rights phase, in a browser of its own, after the guard's. */
async function phaseRoleChange(s) {
  const { admin, w } = s;
  const cp = (await another('clerk')).pages()[0];
  const wc = watch(cp, 'clerk');
  await cp.goto(`${base}/app/`);
  await signIn(cp, 'clerk', 'clerk-Pass-2026');
  await cp.waitForSelector('#page-dashboard', { state: 'visible', timeout: T });
  check((await cp.locator('nav.nav a[data-nav=persons]').count()) === 1, 'the clerk is offered the persons');
  await go(cp, '#/persons', '#page-persons');

  // The administrator takes the persons right from the clerk's role while the clerk is signed in.
  await go(admin, '#/security/roles', '#page-roles');
  await admin.click('#roles li:has-text("Бюро пропусков") a');
  await admin.waitForSelector('#role-rights', { timeout: T });
  await admin.check('#role-rights tr[data-area="iam.persons"] input[value=""]');
  await admin.click('#role-rights-save');
  await admin.waitForSelector('#role-editor [data-outcome=ok]', { timeout: T });
  // The clerk's next request: the persons page is refused and no longer offered.
  wc.allow(/status of 403/);
  await cp.click('#page-persons button:text-is("Обновить")');
  await cp.waitForSelector('#forbidden', { timeout: T });
  check((await cp.locator('nav.nav a[data-nav=persons]').count()) === 0, 'the navigation follows the new rights');
  await shot(cp, 'role-change-refused');
  // And back: read rights again, seen at the clerk's next page.
  await admin.check('#role-rights tr[data-area="iam.persons"] input[value="read"]');
  await admin.click('#role-rights-save');
  await admin.waitForSelector('#role-editor [data-outcome=ok]', { timeout: T });
  await cp.goto(`${base}/app/#/`);
  await cp.waitForSelector('#page-dashboard', { timeout: T });
  await cp.waitForSelector('nav.nav a[data-nav=persons]', { state: 'attached', timeout: T });
  await fromMenu(cp, 'persons');
  await opened(cp, '#page-persons');
  check((await cp.locator('#person-new').count()) === 0, 'with the read right no new person is offered');
  wc.clearAllowed();

  // The administrator ends the clerk's session: the clerk's next request goes to the sign-in.
  await go(admin, '#/security/sessions', '#sessions');
  await admin.click('#sessions tr[data-login="clerk"] [data-action=end]');
  await admin.click('#confirm-yes');
  await admin.waitForSelector('#page-sessions [data-outcome=ok]', { timeout: T });
  check((await admin.locator('#sessions tr[data-login="clerk"]').count()) === 0, 'the ended session leaves the list');
  await shot(admin, 'sessions');
  wc.allow(/status of 401/);
  await cp.click('#page-persons button:text-is("Обновить")');
  await cp.waitForSelector('#session-expired', { timeout: T });
  return [...w.errors, ...s.wg.errors, ...wc.errors];
}

/**
 * A proxy on loopback to the back end that passes everything as it comes, except the first answer
 * of the persons list (asked for uncompressed): of that it passes the first `first` bytes and holds
 * the rest until `release()`. `held` turns true once the first part went out.
 */
async function holdingProxy(target, first) {
  const up = new URL(target);
  let release;
  const released = new Promise((ok) => (release = ok));
  const state = { held: false, done: false, release: () => release(), url: '', close: () => {} };
  const server = http.createServer((req, res) => {
    const hold = !state.done && req.url === '/api/perm/api/v1/persons';
    if (hold) state.done = true;
    const headers = { ...req.headers };
    if (hold) delete headers['accept-encoding'];
    const out = http.request({ host: up.hostname, port: up.port, method: req.method, path: req.url, headers }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      if (!hold) return void answer.pipe(res);
      let sent = 0;
      const rest = [];
      answer.on('data', (b) => {
        const part = sent < first ? b.subarray(0, first - sent) : b.subarray(0, 0);
        if (part.length) res.write(part);
        sent += part.length;
        if (part.length < b.length) rest.push(b.subarray(part.length));
        if (sent >= first) state.held = true;
      });
      answer.on('end', async () => {
        await released;
        for (const b of rest) res.write(b);
        res.end();
      });
    });
    out.on('error', () => res.destroy());
    req.pipe(out);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  state.url = `http://127.0.0.1:${server.address().port}`;
  state.close = () => server.close();
  return state;
}

async function phasePersonsStream(context) {
  let api = await apiSession(args.login, args.password);
  const password = 'Admin-Pass-2026!';
  const changed = await api('POST', '/api/auth/api/v1/me/password', { currentPassword: args.password, newPassword: password });
  check(changed.status === 200, `password: ${changed.status} ${changed.text}`);
  api = await apiSession(args.login, password);
  const rows = Array.from({ length: 1000 }, (_, i) => ({ displayName: `Потоков Сотрудник ${i + 1}` }));
  const imported = await api('POST', '/api/perm/api/v1/persons/import', { rows, options: {} });
  check(imported.status === 200 && !imported.json?.errors, `import: ${imported.status} ${imported.text.slice(0, 300)}`);

  // About a quarter of the list (each person is some 200 bytes): more than its first page.
  const proxy = await holdingProxy(base, 56 * 1024);
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    const w = watch(page, 'persons-stream');
    await page.goto(`${proxy.url}/app/`);
    await signIn(page, args.login, password);
    await page.waitForSelector('#page-dashboard', { state: 'visible', timeout: T });
    await page.goto(`${proxy.url}/app/#/persons`);
    check(await until(() => proxy.held, T), 'the proxy passed the first part of the persons list');
    await page.waitForSelector('#persons tbody tr', { timeout: T });
    // The first rows are drawn while the rest of the answer has not arrived.
    check(!proxy.released, 'the rest of the list is still held');
    const first = await page.textContent('#persons tbody tr');
    check(first.includes('Потоков Сотрудник 1'), `the first row is the first person: "${first}"`);
    const count = page.locator('#persons-count');
    check((await count.getAttribute('data-complete')) === 'false', 'the count says the list is not complete');
    const coming = (await count.textContent()) ?? '';
    check(/^Загружено [\d\s\u00a0]+ персон, список ещё загружается…$/.test(coming), `the count says the list is coming: "${coming}"`);
    await shot(page, 'persons-arriving');
    // A search typed now answers once the whole list is in.
    await page.fill('#persons-q', 'сотрудник 1000');
    proxy.released = true;
    proxy.release();
    await page.waitForSelector('#persons-count[data-complete=true][data-count="1"]', { timeout: T });
    const found = (await count.textContent()) ?? '';
    check(found.includes('из 1') && found.includes('000'), `the count is of the whole list: "${found}"`);
    check(((await page.textContent('#persons tbody tr')) ?? '').includes('Потоков Сотрудник 1000'), 'the search finds the last person');
    return w.errors;
  } finally {
    proxy.close();
  }
}

let errors = [];
const context = await launch(args);
const extra = [];
/** A browser profile of its own for another operator: each operator's session is their cookie. */
async function another(name) {
  const c = await launch({ ...args, profile: `${args.profile}-${name}` });
  extra.push(c);
  if (!c.pages().length) await c.newPage();
  return c;
}
try {
  if (args.phase === 'site') errors = await phaseSite(context);
  else if (args.phase === 'persons-stream') errors = await phasePersonsStream(context);
  else errors = await phaseRoleChange(await phaseRights(context));
} catch (e) {
  for (const c of [context, ...extra]) {
    const page = c.pages().at(-1);
    if (page) await page.screenshot({ path: path.join(args.shots, `webapp-admin-${args.phase}-failure-${extra.indexOf(c) + 1}.png`), fullPage: true }).catch(() => {});
  }
  log(`FAIL: ${e instanceof Failure ? e.message : e.stack ?? e}`);
  for (const c of [context, ...extra]) await c.close().catch(() => {});
  process.exit(1);
}
for (const c of [context, ...extra]) await c.close().catch(() => {});
if (errors.length) {
  for (const e of errors) log(`FAIL: ${e}`);
  process.exit(1);
}
log(`ok: phase ${args.phase}`);
await sleep(0);
process.exit(0);
