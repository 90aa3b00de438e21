// Browser tests of the operators' web application in Debian's headless chromium, against the real
// back end on loopback (run by webapp_browser_test.cpp, which starts the installation and answers
// the requests for the simulated reader and relay).
//
//   --phase auth: a fresh back end whose first account is still on its default password:
//     sign-in, the forced password change, an expired session (back to sign-in, then back to the
//     same page), and an operator without the journal's right (no journal offered, a clear
//     refusal on a direct link).
//   --phase site: the whole installation (supervisor, broker, back end, behaviour and OSDP
//     services, the simulator as reader and I/O module of a door): every page loads without a
//     console error (a screenshot of each in --shots), a card at the simulated reader appears in
//     the live feed and changes the door's state on the access-objects page, operator modes set
//     from the page reach the relay (held open) and the reader (blocked: the card is refused),
//     and a journal search finds the event whose detail shows its references.
// Other arguments: --url, --login, --password, --chromium, --playwright, --profile, --shots, and
// for the site --door, --person, --card.
import { ask, check, log, parseArgs, until, watch } from './lib/harness.mjs';
import { pageTools, runPhase } from './lib/pages.mjs';

const args = parseArgs();
const base = args.url;
const T = 15000;

const { apiSession, shot, signIn, opened, noCodes, offered, fromMenu } = pageTools(args, T);

async function phaseAuth(context) {
  const page = context.pages()[0] ?? (await context.newPage());
  const w = watch(page, 'auth');
  const res = await page.goto(`${base}/app/`);
  const csp = res.headers()['content-security-policy'] ?? '';
  check(csp.includes("default-src 'self'"), `the entry page's Content-Security-Policy: "${csp}"`);
  await page.waitForSelector('#login-form', { state: 'visible', timeout: T });
  check(await until(() => page.evaluate(() => document.activeElement?.id === 'login'), 3000), 'the focus starts on the login');
  await shot(page, 'signin');

  // A wrong password: one refusal, said once, and nothing else is shown.
  w.allow(/status of 401/);
  await signIn(page, args.login, 'not-the-password');
  await page.waitForSelector('#login-form [data-form-error]', { timeout: T });
  check((await page.textContent('#login-form [data-form-error]')).includes('Неверный логин или пароль'), 'the refused sign-in says why');
  check((await page.locator('#main').count()) === 0, 'nothing but the sign-in is shown after a refusal');

  // The first account is on its default password: the server holds it until it sets a new one.
  await signIn(page, args.login, args.password);
  await page.waitForSelector('#password-form', { state: 'visible', timeout: T });
  check((await page.locator('nav.nav').count()) === 0, 'no navigation before the password change');
  await shot(page, 'password-change');
  const newPassword = 'Browser-Pass-2026!';
  await page.fill('#current-password', args.password);
  await page.fill('#new-password', newPassword);
  await page.fill('#repeat-password', 'something-else');
  await page.click('#password-form-submit');
  await page.waitForSelector('[data-field=repeat] .field-error', { timeout: T });
  check((await page.textContent('[data-field=repeat] .field-error')).includes('не совпадают'), 'mismatched passwords are refused beside the field');
  // The server's refusal of the current password shows beside that field.
  w.allow(/status of 403/);
  await page.fill('#current-password', 'wrong-current');
  await page.fill('#repeat-password', newPassword);
  await page.click('#password-form-submit');
  await page.waitForSelector('[data-field=currentPassword] .field-error', { timeout: T });
  check((await page.textContent('[data-field=currentPassword] .field-error')).includes('Текущий пароль указан неверно'), 'a wrong current password is named beside its field');
  await page.fill('#current-password', args.password);
  await page.click('#password-form-submit');
  await page.waitForSelector('#page-dashboard', { state: 'visible', timeout: T });
  check(await offered(page, 'journal'), 'the administrator is offered the journal');
  // After a change of page the focus is on the new page's heading.
  await fromMenu(page, 'journal');
  await page.waitForSelector('#page-journal', { timeout: T });
  check(await until(() => page.evaluate(() => document.activeElement?.tagName === 'H1' && document.activeElement.closest('#page-journal') !== null), 5000), 'the focus is on the journal\'s heading');
  w.clearAllowed();

  // An operator without the journal's right.
  const api = await apiSession(args.login, newPassword);
  const role = await api('POST', '/api/auth/api/v1/roles', { code: 'watchers', name: 'Наблюдение', permissions: ['access.config.read', 'equipment.devices.read'] });
  check(role.status === 201, `role: ${role.status} ${role.text}`);
  const op = await api('POST', '/api/auth/api/v1/operators', { login: 'watcher', displayName: 'Наблюдатель', password: 'Watcher-Pass-1', roleId: role.json.id });
  check(op.status === 201, `operator: ${op.status} ${op.text}`);

  // An expired session: the page that noticed it goes to the sign-in, and back after it.
  await page.goto(`${base}/app/#/journal?q=probe`);
  await opened(page, '#page-journal');
  const sessions = await api('GET', '/api/auth/api/v1/sessions');
  check(sessions.status === 200, `sessions: ${sessions.status}`);
  for (const s of sessions.json.items.filter((x) => !x.current && x.operatorLogin === args.login)) {
    const r = await api('DELETE', `/api/auth/api/v1/sessions/${s.id}`);
    check(r.status === 200, `revoke session ${s.id}: ${r.status}`);
  }
  w.allow(/status of 401/);
  await page.fill('#journal-q', 'probe-2');
  await page.click('#journal-apply');
  await page.waitForSelector('#session-expired', { state: 'visible', timeout: T });
  await shot(page, 'session-expired');
  await signIn(page, args.login, newPassword);
  await page.waitForSelector('#page-journal', { state: 'visible', timeout: T });
  check(page.url().endsWith('#/journal?q=probe-2'), `back on the same page after signing in again: ${page.url()}`);
  check((await page.inputValue('#journal-q')) === 'probe-2', 'the page keeps its search');
  // Text typed into a form when the session ends is there again after signing in.
  const first = await api('GET', '/api/journal/api/v1/journal/events?limit=1');
  check(first.status === 200 && first.json.items.length === 1, `an event to mark: ${first.status}`);
  await page.goto(`${base}/app/#/journal/events/${first.json.items[0].eventId}`);
  await page.waitForSelector('#mark-tag', { timeout: T });
  await page.fill('#mark-tag', 'черновик');
  const again = await api('GET', '/api/auth/api/v1/sessions');
  for (const s of again.json.items.filter((x) => !x.current && x.operatorLogin === args.login)) await api('DELETE', `/api/auth/api/v1/sessions/${s.id}`);
  await page.click('#mark-form-submit');
  await page.waitForSelector('#session-expired', { state: 'visible', timeout: T });
  await signIn(page, args.login, newPassword);
  await page.waitForSelector('#mark-tag', { timeout: T });
  check((await page.inputValue('#mark-tag')) === 'черновик', `the typed text is kept across the sign-in: "${await page.inputValue('#mark-tag')}"`);
  w.clearAllowed();

  // Sign-out, then the operator without the journal's right: no journal offered, and a clear
  // message on a direct link.
  await page.click('#logout');
  await page.waitForSelector('#login-form', { state: 'visible', timeout: T });
  check((await page.locator('#session-expired').count()) === 0, 'a sign-out is no expired session');
  await signIn(page, 'watcher', 'Watcher-Pass-1');
  await page.waitForSelector('#page-dashboard', { state: 'visible', timeout: T });
  check((await page.locator('nav.nav a[data-nav=journal]').count()) === 0, 'no journal in the navigation without its right');
  check((await page.locator('nav.nav a[data-nav=objects]').count()) === 1, 'the access objects are offered with their right');
  await page.goto(`${base}/app/#/journal`);
  await page.waitForSelector('#forbidden', { state: 'visible', timeout: T });
  const refusal = await page.textContent('#forbidden');
  check(refusal.includes('Недостаточно прав') && refusal.includes('Журнал'), `the refusal says what and why: "${refusal}"`);
  check((await page.locator('#page-journal').count()) === 0, 'the journal page is not drawn');
  await opened(page, '#forbidden');
  await shot(page, 'forbidden');
  return w.errors;
}

const PAGES = [
  ['dashboard', '#/', '#page-dashboard'],
  ['live', '#/live', '#page-live'],
  ['objects', '#/objects', '#page-objects'],
  ['journal', '#/journal', '#page-journal'],
  ['alarms', '#/journal/alarms', '#page-alarms'],
  ['reports', '#/journal/reports', '#page-reports'],
  ['integrity', '#/journal/integrity', '#page-integrity'],
  ['archives', '#/journal/archives', '#page-archives'],
];

async function relayIs(want, ms) {
  return until(async () => (await ask('relay')) === want, ms, 150);
}

async function phaseSite(context) {
  const door = args.door;
  const page = context.pages()[0] ?? (await context.newPage());
  const w = watch(page, 'site');
  await page.goto(`${base}/app/`);
  await signIn(page, args.login, args.password);
  await page.waitForSelector('#page-dashboard', { state: 'visible', timeout: T });
  // The services and the line come in over the live stream.
  await page.waitForSelector('#services [data-service=svc_osdp_1], #services tr[data-service^=svc_osdp]', { timeout: T });
  await page.waitForSelector(`#equipment tr[data-comm=online]`, { timeout: T });

  // The menu: its sections in one row at 1366×768, every page two clicks away.
  await page.setViewportSize({ width: 1366, height: 768 });
  const tops = await page.$$eval('nav.nav .menu-group > button', (bs) => bs.map((b) => [b.getBoundingClientRect().top, b.getBoundingClientRect().right]));
  const barRight = await page.$eval('header.bar', (b) => b.getBoundingClientRect().right);
  check(tops.length === 6, `six menu sections for the administrator: ${tops.length}`);
  check(tops.every(([top, right]) => top === tops[0][0] && right <= barRight), `the menu's sections in one row within the bar: ${JSON.stringify(tops)} in ${barRight}`);
  const bar = await page.$eval('header.bar', (b) => b.getBoundingClientRect().height);
  check(bar < 60, `the header is one row high: ${bar}px`);
  const boxes = await page.$$eval('header.bar > *', (els) => els.map((e) => [e.className || e.tagName, e.getBoundingClientRect().left, e.getBoundingClientRect().right]));
  for (let i = 1; i < boxes.length; i++) check(boxes[i][1] >= boxes[i - 1][2] - 1, `the header's parts do not overlap: ${JSON.stringify(boxes)}`);
  await page.click('nav.nav li.menu-group[data-group=journal] > button');
  await page.waitForSelector('#menu-journal a[data-nav=alarms]', { state: 'visible', timeout: T });
  await shot(page, 'menu');
  await page.keyboard.press('Escape');
  check(await page.isHidden('#menu-journal'), 'Escape closes the menu section');
  const entries = await page.$$eval('nav.nav a[data-nav]', (as) => as.map((a) => [a.getAttribute('data-nav'), a.getAttribute('href')]));
  check(entries.length >= 30, `every page is in the menu: ${entries.length}`);
  for (const [name, link] of entries) {
    await fromMenu(page, name);
    await until(async () => page.url().endsWith(`/app/${link}`), T);
    check(page.url().endsWith(`/app/${link}`), `${name} two clicks away: ${page.url()}`);
    await page.waitForSelector('#main .page, #main #forbidden', { state: 'attached', timeout: T });
    check(await page.isHidden(`nav.nav li.menu-group:has(a[data-nav="${name}"]) .menu-pages`), `the menu closes after choosing ${name}`);
  }
  await page.setViewportSize({ width: 1280, height: 860 });

  for (const [name, hash, root] of PAGES) {
    await page.goto(`${base}/app/${hash}`);
    await opened(page, root);
    await shot(page, name);
  }

  // A card at the reader: the feed shows it with names, and the door's state changes.
  const feed = await context.newPage();
  const wf = watch(feed, 'live');
  await feed.goto(`${base}/app/#/live`);
  await opened(feed, '#page-live');
  await page.goto(`${base}/app/#/objects/${door}`);
  await opened(page, '#object-detail');
  const before = await page.getAttribute(`[data-object="${door}"]`, 'data-state');
  check(before === 'closed', `the door reads closed before the card: ${before}`);
  check((await ask(`card ${args.card}`)) === 'ok', 'the card was presented');
  await feed.waitForSelector('#live-feed li[data-type="access.granted"]', { timeout: T });
  const row = await feed.textContent('#live-feed li[data-type="access.granted"]');
  check(row.includes('Иванова Мария') && row.includes('Главный вход'), `the feed names the person and the door: "${row}"`);
  check(!/[{}]/.test(row), `the feed shows no JSON: "${row}"`);
  await page.waitForSelector(`[data-object="${door}"][data-state=unlocked]`, { timeout: T });
  await page.waitForSelector(`#object-state[data-state=unlocked]`, { timeout: T });
  await shot(feed, 'live-card');
  await shot(page, 'object-unlocked');
  await page.waitForSelector(`[data-object="${door}"][data-state=closed]`, { timeout: T });

  // Operator commands reach the relay: hold open, then back to normal.
  const act = async (action) => {
    await page.click(`#object-detail [data-action=${action}]`);
    await page.waitForSelector('#confirm', { state: 'visible', timeout: T });
    await page.click('#confirm-yes');
    await page.waitForSelector(`#object-detail [data-outcome]`, { timeout: T });
    const outcome = await page.getAttribute('#object-detail [data-outcome]', 'data-outcome');
    check(outcome === 'ok', `${action}: ${await page.textContent('#object-detail [data-outcome]')}`);
  };
  check((await ask('relay')) === 'off', 'the relay is off before the commands');
  await act('hold');
  check(await relayIs('on', T), 'hold open switched the lock relay on');
  await page.waitForSelector(`#object-state[data-state=holdOpen]`, { timeout: T });
  await shot(page, 'object-hold-open');
  await act('normal');
  check(await relayIs('off', T), 'the normal mode switched the lock relay off');
  await page.waitForSelector(`#object-state[data-state=closed]`, { timeout: T });
  // Blocked: the button of the mode in force is not offered again, and a card is refused.
  await act('block');
  await page.waitForSelector(`#object-state[data-state=blocked]`, { timeout: T });
  check(await page.isDisabled('#object-detail [data-action=block]'), 'the mode in force is not offered again');
  check((await ask(`card ${args.card}`)) === 'ok', 'the card was presented at the blocked door');
  await feed.waitForSelector('#live-feed li[data-type="access.denied"]', { timeout: T });
  check((await ask('relay')) === 'off', 'a blocked door keeps its lock');
  // The refusal names the card's holder, whom the permissions store knows.
  const refusal = await feed.textContent('#live-feed li[data-type="access.denied"]');
  check(refusal.includes(`карта ${args.card.toLowerCase()} — Иванова Мария`) || refusal.includes(`карта ${args.card} — Иванова Мария`), `the feed names the refused card's holder: "${refusal}"`);
  // One command panel for the door; an outcome holds only while the live state is the one it made:
  // the door set back to normal elsewhere (another operator, through the API) takes it away.
  check((await page.locator(`[data-actions="${door}"]`).count()) === 1, 'the door page has one command panel');
  check((await page.locator('#object-detail [data-outcome]').count()) === 1, 'the block command says it was done');
  const api = await apiSession(args.login, args.password);
  const cleared = await api('DELETE', `/api/perm/api/v1/behavior/ao-sessions/${door}?sessionType=door_blocked`);
  check(cleared.status === 200, `normal mode through the API: ${cleared.status} ${cleared.text}`);
  await page.waitForSelector(`#object-state[data-state=closed]`, { timeout: T });
  check(await until(async () => (await page.locator('#object-detail [data-outcome]').count()) === 0, T), 'no stale outcome of the block beside the normal mode');
  check(((await page.textContent('#object-mode')) ?? '').includes('обычный'), `the mode reads normal: "${await page.textContent('#object-mode')}"`);
  await shot(page, 'door');
  await act('block');
  await page.waitForSelector(`#object-state[data-state=blocked]`, { timeout: T });
  await act('normal');
  await page.waitForSelector(`#object-state[data-state=closed]`, { timeout: T });

  // A journal search finds the grant; its detail shows its references as links.
  await page.goto(`${base}/app/#/journal`);
  await opened(page, '#page-journal');
  await page.fill('#journal-q', 'Иванова');
  await page.check('[data-filter="result:granted"]');
  await page.waitForSelector('#journal-events [data-row]', { timeout: T });
  await page.click('#journal-apply');
  await until(async () => (await page.locator('#journal-events [data-row]').count()) > 0, T);
  const first = page.locator('#journal-events [data-row]').first();
  check((await first.textContent()).includes('Иванова Мария'), `the search found the grant: ${await first.textContent()}`);
  await shot(page, 'journal-search');
  await first.click();
  await page.waitForSelector('#event-detail', { timeout: T });
  await page.waitForSelector(`#event-refs a[data-ref="access_object:${door}"]`, { timeout: T });
  await page.waitForSelector(`#event-refs a[data-ref="person:${args.person}"]`, { timeout: T });
  const refs = await page.textContent('#event-refs');
  check(refs.includes('Главный вход') && refs.includes('Иванова Мария'), `the references name the door and the person: "${refs}"`);
  await shot(page, 'event');
  const grantEvent = page.url();
  // The refusal at the blocked door: its reason and details in words, not codes.
  const denial = await api('GET', '/api/journal/api/v1/journal/events?result=denied&limit=1');
  check(denial.status === 200 && denial.json.items.length === 1, `the refusal in the journal: ${denial.status} ${denial.text}`);
  await page.goto(`${base}/app/#/journal/events/${denial.json.items[0].eventId}`);
  await opened(page, '#event-detail');
  await page.waitForSelector(`#event-refs a[data-ref="person:${args.person}"]`, { timeout: T });
  check((await page.locator('#event-refs [data-ref^="identifier:"]').count()) === 1, 'the refusal refers to the card');
  const denialContext = await page.textContent('#event-context');
  check(denialContext.includes('Причина') && denialContext.includes('заблокирован'), `the refusal's reason in words: "${denialContext}"`);
  await shot(page, 'event-refusal');
  // The person's card leads to the journal of the card, the refusal included.
  await page.goto(`${base}/app/#/persons/${args.person}`);
  await page.waitForSelector('#identifiers a[data-journal]', { timeout: T });
  await page.click('#identifiers a[data-journal]');
  await opened(page, '#page-journal');
  await until(async () => (await page.locator('#journal-events [data-row]').count()) > 0, T);
  check((await page.textContent('#journal-events')).includes('Доступ запрещён'), 'the card\'s journal holds its refusal');
  await page.goto(grantEvent);
  await opened(page, '#event-detail');
  // A mark is put on the event and taken off again.
  await page.fill('#mark-tag', 'проверено');
  await page.click('#mark-form-submit');
  await page.waitForSelector('#event-marks [data-mark="проверено"]', { timeout: T });
  await page.click('#event-marks [data-mark="проверено"] button');
  await until(async () => (await page.locator('#event-marks [data-mark="проверено"]').count()) === 0, T);
  // The reference leads to the object.
  await page.click(`#event-refs a[data-ref="access_object:${door}"]`);
  await page.waitForSelector('#object-detail', { timeout: T });

  // The jobs: a CSV export and a full verification of the journal, followed in the job list.
  const jobDone = async (kind) => {
    await page.waitForSelector(`#jobs li[data-job="${kind}"][data-state=done]`, { state: 'attached', timeout: 30000 });
    return page.textContent(`#jobs li[data-job="${kind}"]`);
  };
  await page.goto(`${base}/app/#/journal?result=granted`);
  await opened(page, '#page-journal');
  await page.click('#journal-export');
  await page.click('#confirm-yes');
  const exported = await jobDone('journal.export');
  check(/\.csv/.test(exported), `the export's file is offered: "${exported}"`);
  await page.goto(`${base}/app/#/journal/integrity`);
  await opened(page, '#page-integrity');
  await page.click('#integrity-full');
  const verified = await jobDone('journal.verify');
  check(verified.includes('Нарушений нет'), `the verification's verdict: "${verified}"`);
  await page.click('#jobs summary');
  await shot(page, 'jobs');
  // The job list closes on Escape and on a click elsewhere.
  await page.keyboard.press('Escape');
  check(!(await page.$eval('#jobs', (d) => d.open)), 'Escape closes the job list');
  await page.click('#jobs summary');
  await page.click('#main');
  check(!(await page.$eval('#jobs', (d) => d.open)), 'a click elsewhere closes the job list');

  // The alarm of the first sign-in on the default password is acknowledged.
  await page.goto(`${base}/app/#/journal/alarms`);
  await opened(page, '#page-alarms');
  const alarms = await page.locator('#alarms tbody tr[data-row]').count();
  check(alarms > 0, 'the default-password sign-in left an alarm');
  await page.check('#alarms tbody tr[data-row] input[type=checkbox]');
  await page.click('#alarms-ack');
  await page.click('#confirm-yes');
  await until(async () => (await page.locator('#alarms tbody tr[data-row]').count()) < alarms, T);
  check((await page.textContent('#page-alarms [data-outcome]')).includes('Принята'), 'the acknowledgement is confirmed');

  // A presence report is saved and built.
  await page.goto(`${base}/app/#/journal/reports`);
  await opened(page, '#page-reports');
  await page.click('#report-new');
  await page.click('#report-submit');
  await page.waitForSelector('#report [data-field=name] .field-error', { timeout: T });
  await page.fill('#f-name', 'Проходная, вчера');
  await page.fill('#f-zone', 'Офис');
  await page.click('#report-submit');
  await page.waitForSelector('#reports tr[data-report]', { timeout: T });
  await page.click('#reports tr[data-report] [data-action=build]');
  await jobDone('journal.report');

  // A door forced open: the header's count and the overview's panel show the critical alarm, on
  // any page, and a sound announces it once the operator has turned the sound on (off until then,
  // and kept by the browser).
  await page.goto(`${base}/app/#/`);
  await opened(page, '#page-dashboard');
  await page.waitForSelector('#alarm-count', { timeout: T });
  check(!(await page.isChecked('#alarm-sound')), 'the alarm sound is off until the operator turns it on');
  await page.check('#alarm-sound');
  await page.reload();
  await opened(page, '#page-dashboard');
  check(await page.isChecked('#alarm-sound'), 'the browser keeps the alarm sound turned on');
  const countNow = async (p) => Number(await p.getAttribute('#alarm-count', 'data-count'));
  await page.waitForSelector('#alarm-count[data-count]', { timeout: T });
  await until(async () => (await countNow(feed)) === (await countNow(page)), T);
  const alarmsBefore = await countNow(page);
  check((await ask('door open')) === 'ok', 'the door was forced open');
  await page.waitForSelector('#alarms-panel [data-severity=critical] li[data-alarm]', { timeout: T });
  check(await until(async () => (await countNow(page)) === alarmsBefore + 1, T), `the header counts the new alarm: ${await countNow(page)} after ${alarmsBefore}`);
  check(await until(async () => (await countNow(feed)) === alarmsBefore + 1, T), 'the header of another page counts it too');
  check(await until(async () => Number(await page.getAttribute('#alarm-count', 'data-announced')) === 1, T), 'the new critical alarm was announced by sound');
  check(Number(await feed.getAttribute('#alarm-count', 'data-announced')) === 0, 'no sound where the operator did not turn it on');
  const headerText = await page.getAttribute('#alarm-count', 'title');
  check(/тревог[аи]? не принят/.test(headerText), `the header says the alarms are not accepted: "${headerText}"`);
  check((await ask('door closed')) === 'ok', 'the door was closed again');
  await shot(page, 'overview-alarm');
  // The panel leads to the alarm's acknowledgement; the counts go down again.
  await page.click('#alarms-panel [data-severity=critical] li[data-alarm] a[data-accept]');
  await page.waitForSelector('#alarm-ack', { timeout: T });
  await page.click('#alarm-ack');
  await page.fill('#alarm-comment', 'дверь проверена');
  await page.click('#confirm-yes');
  await page.waitForSelector('#event-alarm [data-outcome=ok]', { timeout: T });
  await page.waitForSelector('#alarm-ack-comment', { timeout: T });
  check((await page.textContent('#alarm-ack-by')).includes('дверь проверена'), 'who acknowledged the alarm and the comment are shown');
  check(await until(async () => (await countNow(page)) === alarmsBefore, T), 'the header counts the acknowledged alarm no more');
  check(await until(async () => (await countNow(feed)) === alarmsBefore, T), 'nor does the other page');
  return [...w.errors, ...wf.errors];
}

// A frozen back end: the header says there is no link within seconds of the streams' silence, and
// that the link is back once the back end answers again.
async function phaseSilence(context) {
  const page = context.pages()[0] ?? (await context.newPage());
  const w = watch(page, 'silence');
  await page.goto(`${base}/app/`);
  await signIn(page, args.login, args.password);
  await page.waitForSelector('#password-form', { state: 'visible', timeout: T });
  const newPassword = 'Browser-Pass-2026!';
  await page.fill('#current-password', args.password);
  await page.fill('#new-password', newPassword);
  await page.fill('#repeat-password', newPassword);
  await page.click('#password-form-submit');
  await page.waitForSelector('#page-dashboard', { state: 'visible', timeout: T });
  await page.waitForSelector('#stream-status [data-state=open]', { timeout: T });
  // Requests the page makes while the back end is frozen fail when it comes back or time out.
  w.allow(/Failed to load resource|net::ERR/);
  check((await ask('freeze')) === 'ok', 'the back end was frozen');
  const frozenAt = Date.now();
  const noLink = await until(async () => ((await page.textContent('#stream-status')) ?? '').includes('Нет связи'), 12000, 50);
  const shownAfter = Date.now() - frozenAt;
  check(noLink, `the header still says it is online ${shownAfter} ms after the back end froze: "${await page.textContent('#stream-status')}"`);
  log(`no link shown ${shownAfter} ms after the back end froze`);
  check((await ask('thaw')) === 'ok', 'the back end was let run again');
  const thawedAt = Date.now();
  const back = await until(async () => (await page.locator('#stream-status [data-state=open]').count()) === 1, 12000, 50);
  const backAfter = Date.now() - thawedAt;
  check(back, `the header does not say the link is back ${backAfter} ms after the back end answers: "${await page.textContent('#stream-status')}"`);
  log(`link shown again ${backAfter} ms after the back end went on`);
  return w.errors;
}

await runPhase(args, { auth: phaseAuth, site: phaseSite, silence: phaseSilence });
