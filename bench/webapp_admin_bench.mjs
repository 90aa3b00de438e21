// The browser side of bench_webapp_admin_bench (webapp_admin_bench.cpp): fills the installation with
// its persons through the import API, then measures the persons list and the bulk import in
// Debian's headless chromium and prints one "figure:" line per measure with its goal.
import { launch, log, parseArgs, sleep } from '../tests/browser/lib/harness.mjs';
import { pageTools } from '../tests/browser/lib/pages.mjs';
import { figure, ms, spread } from './webapp_figures.mjs';
import { traceReport } from './webapp_trace.mjs';

const args = parseArgs();
const base = args.url;
const persons = Number(args.persons ?? 100000);
const importRows = Number(args.rows ?? 10000);
const samples = Number(args.samples ?? 20);
const T = 120000;
const { apiSession, signIn } = pageTools(args, T);

const SURNAMES = ['Иванов', 'Петров', 'Сидоров', 'Смирнов', 'Кузнецов', 'Попов', 'Васильев', 'Соколов', 'Михайлов', 'Новиков', 'Фёдоров', 'Морозов', 'Волков', 'Алексеев', 'Лебедев', 'Семёнов', 'Егоров', 'Павлов', 'Козлов', 'Степанов'];
const NAMES = ['Александр', 'Мария', 'Дмитрий', 'Анна', 'Сергей', 'Елена', 'Андрей', 'Ольга', 'Алексей', 'Наталья'];
const DEPTS = ['ИТ', 'Охрана', 'Склад', 'Бухгалтерия'];
const personName = (i) => `${SURNAMES[i % SURNAMES.length]} ${NAMES[Math.floor(i / SURNAMES.length) % NAMES.length]} ${i}`;

async function fill(api) {
  const def = await api('POST', '/api/perm/api/v1/person-field-definitions', { name: 'Отдел', dataType: 'enum', enumOptions: DEPTS });
  if (def.status !== 201) throw new Error(`field: ${def.status} ${def.text}`);
  const tpl = await api('POST', '/api/perm/api/v1/person-field-templates', { name: 'Штат', fieldDefinitionIds: [def.json.fieldDefinitionId] });
  if (tpl.status !== 201) throw new Error(`template: ${tpl.status} ${tpl.text}`);
  const t0 = Date.now();
  const part = 5000;
  for (let from = 0; from < persons; from += part) {
    const rows = [];
    for (let i = from; i < Math.min(persons, from + part); i++) rows.push({ displayName: personName(i), fields: { Отдел: DEPTS[i % DEPTS.length] } });
    const r = await api('POST', '/api/perm/api/v1/persons/import', {
      rows,
      options: { personFieldTemplateId: tpl.json.templateId, fieldDefinitions: [{ name: 'Отдел' }] },
    });
    if (r.status !== 200 || r.json.errors) throw new Error(`import: ${r.status} ${r.text.slice(0, 300)}`);
  }
  const s = (Date.now() - t0) / 1000;
  figure(`filling: ${persons} persons through the import API`, `${s.toFixed(1)} s, ${Math.round(persons / s)} rows/s`, 'none (preparation)', true);
  return { field: def.json.fieldDefinitionId, template: tpl.json.templateId };
}

/** Installed before the page's scripts: every long task of the page. */
const LONG_TASKS = `(() => {
  window.__long = [];
  try {
    new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__long.push([e.startTime, e.duration]); })
      .observe({ type: 'longtask', buffered: true });
  } catch (e) {}
})();`;

/** Sets the search box and waits for the list to show `want` persons; the time in the page (ms). */
function searchInPage([q, want]) {
  return new Promise((done, fail) => {
    const input = document.querySelector('#persons-q');
    const t0 = performance.now();
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    setter.call(input, q);
    input.dispatchEvent(new Event('input', { bubbles: true }));
    const check = () => {
      const count = document.querySelector('#persons-count')?.getAttribute('data-count');
      const table = document.querySelector('#persons table');
      const first = document.querySelector('#persons tbody tr');
      const shown = Number(count) === want && table?.getAttribute('aria-busy') === 'false' && (want === 0 || (first && first.textContent.toLowerCase().includes(q.toLowerCase())));
      if (shown) requestAnimationFrame(() => done(performance.now() - t0));
      else if (performance.now() - t0 > 20000) fail(new Error(`no answer for "${q}": ${count} of ${want}`));
      else requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  });
}

/** Clicks the search button and waits for the list to show `want` persons (ms). */
function applyInPage(want) {
  return new Promise((done, fail) => {
    const t0 = performance.now();
    document.querySelector('#persons-apply').click();
    const check = () => {
      const count = document.querySelector('#persons-count')?.getAttribute('data-count');
      const table = document.querySelector('#persons table');
      if (Number(count) === want && table?.getAttribute('aria-busy') === 'false') requestAnimationFrame(() => done(performance.now() - t0));
      else if (performance.now() - t0 > 20000) fail(new Error(`no answer: ${count} of ${want}`));
      else requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  });
}

async function personsList(page, api) {
  // The API's answer of every person, as the page asks for it.
  const answers = [];
  let size = 0;
  for (let i = 0; i < 3; i++) {
    const t0 = Date.now();
    const r = await api('GET', '/api/perm/api/v1/persons');
    answers.push(Date.now() - t0);
    size = r.text.length;
  }
  spread(`persons: the API's list of ${persons} (request to parsed, outside the browser)`, answers, 1000, 1);
  log(`  (${(size / 1048576).toFixed(1)} MB of JSON)`);

  // The list's answer as the browser reads it: its first part (as the page gets its first rows from
  // it) and its end.
  const firstParts = [];
  const answered = [];
  await page.goto(`${base}/app/#/`);
  for (let i = 0; i < 3; i++) {
    const [first, whole] = await page.evaluate(async () => {
      const t0 = performance.now();
      const res = await fetch('/api/perm/api/v1/persons', { cache: 'no-store' });
      const reader = res.body.getReader();
      let first = 0;
      for (;;) {
        const { done, value } = await reader.read();
        if (!first && value?.length) first = performance.now() - t0;
        if (done) break;
      }
      return [first, performance.now() - t0];
    });
    firstParts.push(first);
    answered.push(whole);
  }
  spread(`persons: the list's answer in the browser, its first part`, firstParts, 1000, 1);
  spread(`persons: the list's answer in the browser, the whole of it`, answered, null);

  // The page opened: its first rows drawn from the first part of the list. Traced, so that each
  // long task tells the page's own work (thread time) from waiting for a core of a loaded machine.
  const cdp = await page.context().newCDPSession(page);
  const traced = [];
  cdp.on('Tracing.dataCollected', (d) => {
    for (const e of d.value) traced.push(e);
  });
  const traceDone = new Promise((ok) => cdp.on('Tracing.tracingComplete', ok));
  await cdp.send('Tracing.start', { categories: 'devtools.timeline,disabled-by-default-devtools.timeline', transferMode: 'ReportEvents' });
  const opens = [];
  const wholes = [];
  let longest = 0;
  for (let i = 0; i < 3; i++) {
    const t0 = Date.now();
    await page.goto(`${base}/app/#/persons`);
    if (i > 0) await page.reload();
    await page.waitForSelector('#persons tbody tr', { timeout: T });
    opens.push(Date.now() - t0);
    const shown = await page.evaluate(() => performance.now());
    await page.waitForSelector('#persons-count[data-complete=true]', { timeout: T });
    if (i === 2) {
      // Where the time of the last opening went, from the start of its navigation.
      const r = await page.evaluate(() => performance.getEntriesByType('resource').map((e) => [new URL(e.name).pathname, Math.round(e.startTime), Math.round(e.responseStart), Math.round(e.responseEnd)]));
      log(`  (the last opening: first rows at ${ms(shown)}; requests [path, start, first byte, end]: ${JSON.stringify(r)})`);
    }
    wholes.push(Date.now() - t0);
    const tasks = await page.evaluate(() => window.__long);
    longest = Math.max(longest, ...tasks.map((x) => x[1]));
  }
  await cdp.send('Tracing.end');
  await traceDone;
  spread(`persons: first rows of the list of ${persons} (navigation to first rows)`, opens, 1000, 1);
  spread(`persons: the whole list of ${persons} in (navigation to its count)`, wholes, null);
  log(`  (longest task while opening, wall: ${ms(longest)}; the API answers every person at once, searched in the browser)`);
  const steps = traceReport(traced, log, ms);
  const ownLongest = Math.max(0, ...[...steps.values()].map((x) => x.longestOwn));
  const ownOver = [...steps.values()].reduce((n, x) => n + x.own, 0);
  figure('persons: opening traced: own work (thread time) of its tasks', `${ownOver} over 50 ms own, longest own ${ms(ownLongest)}`, 'none over 50 ms', ownLongest <= 50);
  // The list's answer as the browser receives it: compressed when the browser takes gzip.
  const wire = await page.evaluate(() => {
    const e = performance.getEntriesByType('resource').filter((r) => r.name.endsWith('/api/perm/api/v1/persons')).pop();
    return e ? { sent: e.encodedBodySize, body: e.decodedBodySize } : null;
  });
  if (wire) log(`  (the list's answer: ${(wire.sent / 1048576).toFixed(1)} MB sent for ${(wire.body / 1048576).toFixed(1)} MB of JSON)`);

  // The name search: a part of a name typed, until the list shows what matches.
  const byName = [];
  for (let i = 0; i < samples; i++) {
    const n = (i * 7919) % persons;
    const q = i % 2 ? `${n}` : `${SURNAMES[i % SURNAMES.length]} ${NAMES[i % NAMES.length]}`.toLowerCase();
    let want = 0;
    for (let k = 0; k < persons; k++) if (personName(k).toLowerCase().includes(q)) want++;
    byName.push(await page.evaluate(searchInPage, [q, want]));
    await sleep(50);
  }
  spread(`persons: search by name among ${persons} (typed to answer shown)`, byName, 300, 1);

  // The search by a custom field: the server's answer joined to the list.
  await page.evaluate(searchInPage, ['', persons]);
  await page.selectOption('#persons-fields select[aria-label="Поле"]', { label: 'Отдел' });
  const byField = [];
  for (let i = 0; i < samples; i++) {
    const dept = DEPTS[i % DEPTS.length];
    await page.selectOption('#cond-0', dept);
    let want = 0;
    for (let k = 0; k < persons; k++) if (k % DEPTS.length === i % DEPTS.length) want++;
    byField.push(await page.evaluate(applyInPage, want));
    await sleep(50);
  }
  spread(`persons: search by a field among ${persons} (asked to answer shown)`, byField, 300, 1);
}

async function importFile(page) {
  const lines = ['ФИО;Карта;Отдел'];
  for (let i = 0; i < importRows; i++) lines.push(`Импортов Сотрудник ${i};${5000000 + i};${DEPTS[i % DEPTS.length]}`);
  await page.goto(`${base}/app/#/persons/import`);
  await page.reload();
  await page.waitForSelector('#import-input', { timeout: T });
  const t0 = Date.now();
  await page.setInputFiles('#import-input', { name: 'bench.csv', mimeType: 'text/csv', buffer: Buffer.from(lines.join('\n'), 'utf8') });
  await page.waitForSelector('#import-known', { timeout: T });
  const read = Date.now() - t0;
  await page.selectOption('#import-person-template', { label: 'Штат' });
  const before = await page.evaluate(() => window.__long.length);
  // Progress as the page shows it, and the page's answer to a click while the import runs.
  await page.evaluate(() => {
    window.__progress = [];
    const obs = new MutationObserver(() => {
      const p = document.querySelector('#import-progress');
      if (p && window.__progress.at(-1)?.[0] !== p.getAttribute('data-done')) window.__progress.push([p.getAttribute('data-done'), performance.now()]);
    });
    obs.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-done'] });
  });
  const start = Date.now();
  await page.click('#import-start');
  const answers = [];
  for (;;) {
    if ((await page.locator('#import-result').count()) > 0) break;
    // A click on the page's own checkbox while the rows go in: how long until it answers.
    answers.push(
      await page.evaluate(
        () =>
          new Promise((done) => {
            const box = document.querySelector('#import-file input[type=file]');
            const t = performance.now();
            box.focus();
            setTimeout(() => done(performance.now() - t), 0);
          }),
      ),
    );
    await sleep(100);
    if (Date.now() - start > T * 5) throw new Error('the import did not end');
  }
  const took = Date.now() - start;
  const tasks = (await page.evaluate(() => window.__long)).slice(before);
  const progress = await page.evaluate(() => window.__progress);
  const result = await page.textContent('#import-result');
  figure(`import: ${importRows} rows read from the file (preview ready)`, ms(read), 'none', true);
  figure(`import: ${importRows} rows with cards and a field`, `${(took / 1000).toFixed(1)} s, ${Math.round(importRows / (took / 1000))} rows/s`, 'none', true);
  figure('import: progress shown (distinct values while it ran)', `${progress.length} updates`, '>= 10', progress.length >= 10);
  const worst = Math.max(0, ...tasks.map((x) => x[1]));
  figure('import: longest task of the page while it ran', `${tasks.length} over 50 ms, longest ${ms(worst)}`, 'none over 100 ms', worst <= 100);
  spread('import: the page answering while it ran (focus to next turn)', answers, 100, 1);
  log(`  (${result})`);
}

let failed = false;
const context = await launch(args, { width: 1280, height: 900 });
try {
  let api = await apiSession(args.login, args.password);
  const password = 'Bench-Pass-2026!';
  const changed = await api('POST', '/api/auth/api/v1/me/password', { currentPassword: args.password, newPassword: password });
  if (changed.status !== 200) throw new Error(`password: ${changed.status} ${changed.text}`);
  api = await apiSession(args.login, password);
  await fill(api);
  await context.addInitScript(LONG_TASKS);
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(`${base}/app/`);
  await signIn(page, args.login, password);
  await page.waitForSelector('#page-dashboard', { timeout: T });
  await personsList(page, api);
  await importFile(page);
} catch (e) {
  log(`FAIL: ${e.stack ?? e}`);
  failed = true;
}
await context.close();
process.exit(failed ? 1 : 0);
