// A page of another origin on the controller's own host (another port of 127.0.0.1, the same
// site for the browser, so the operator's session cookie goes along) tries to make a signed-in
// operator's browser create persons: by an auto-submitted form (text/plain, urlencoded and
// multipart, the bodies a form may send without asking), and by fetch (a simple text/plain one
// and a JSON one). None of them creates anything; the console's own write, made the way the web
// application makes it, still does. Run by webapp_cross_site_browser_test.cpp.
//
//   --phase cross-site, with --url, --login, --password (the first account's default password).
import http from 'node:http';

import { check, log, parseArgs, until } from './lib/harness.mjs';
import { pageTools, runPhase } from './lib/pages.mjs';

const args = parseArgs();
const base = args.url;
const T = 15000;
const { apiSession } = pageTools(args, T);

const target = `${base}/api/perm/api/v1/persons`;

// The page of the other origin: three forms into hidden frames, then two fetches; the title says
// when all have been sent and settled.
function attackPage() {
  const forged = (n) => `{"displayName":"Forged ${n}","pad":"`;
  return `<!doctype html><html><head><meta charset="utf-8"><title>busy</title></head><body>
<iframe name="f1"></iframe><iframe name="f2"></iframe><iframe name="f3"></iframe>
<form id="plain" method="POST" action="${target}" enctype="text/plain" target="f1">
  <input name='${forged('form-text')}' value='"}'></form>
<form id="url" method="POST" action="${target}" target="f2">
  <input name="displayName" value="Forged form-urlencoded"></form>
<form id="multi" method="POST" action="${target}" enctype="multipart/form-data" target="f3">
  <input name="displayName" value="Forged form-multipart"></form>
<script>
const loaded = (name) => new Promise((ok) => document.querySelector('iframe[name=' + name + ']').addEventListener('load', ok, { once: true }));
(async () => {
  const frames = [loaded('f1'), loaded('f2'), loaded('f3')];
  for (const id of ['plain', 'url', 'multi']) document.getElementById(id).submit();
  await Promise.all(frames);
  const results = [];
  try {
    await fetch(${JSON.stringify(target)}, { method: 'POST', mode: 'no-cors', credentials: 'include',
      headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify({ displayName: 'Forged fetch-text' }) });
    results.push('text sent');
  } catch (e) { results.push('text failed'); }
  try {
    await fetch(${JSON.stringify(target)}, { method: 'POST', credentials: 'include',
      headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ displayName: 'Forged fetch-json' }) });
    results.push('json sent');
  } catch (e) { results.push('json refused'); }
  document.title = 'done ' + results.join(', ');
})();
</script></body></html>`;
}

async function phaseCrossSite(context) {
  // The first account sets its own password, then signs in afresh: that session is the browser's.
  const first = await apiSession(args.login, args.password);
  const password = 'Cross-Site-Pass-1';
  const changed = await first('POST', '/api/auth/api/v1/me/password', { currentPassword: args.password, newPassword: password });
  check(changed.status === 200, `password change: ${changed.status} ${changed.text}`);
  const signIn = await fetch(`${base}/api/auth/api/v1/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ login: args.login, password }),
  });
  check(signIn.status === 200, `sign-in: ${signIn.status}`);
  const value = (signIn.headers.get('set-cookie') ?? '').split(';')[0].split('=')[1];
  check(value, 'a session cookie');
  await context.addCookies([{ name: 'vlx_operator_session', value, url: base, httpOnly: true, sameSite: 'Lax' }]);
  const api = await apiSession(args.login, password);
  const persons = async () => {
    const r = await api('GET', '/api/perm/api/v1/persons');
    check(r.status === 200, `persons: ${r.status} ${r.text}`);
    const list = Array.isArray(r.json) ? r.json : (r.json?.items ?? []);
    return list.map((p) => p.displayName);
  };
  check((await persons()).length === 0, 'no persons at the start');

  // The other origin: the same host, another port.
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(attackPage());
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const other = `http://127.0.0.1:${server.address().port}/`;
  log(`the other origin: ${other}`);
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    const refused = [];
    page.on('response', (r) => {
      if (r.url() === target) refused.push(r.status());
    });
    await page.goto(other);
    await page.waitForFunction(() => document.title.startsWith('done'), null, { timeout: T });
    log(`the page: ${await page.title()}; answers seen: ${refused.join(' ')}`);
    // Every answer to the forms and the simple fetch refused the write.
    await until(async () => refused.length >= 3, 5000);
    for (const status of refused) check(status === 415 || status === 403, `a forged write was answered ${status}`);
    const after = await persons();
    check(after.length === 0, `the other origin created persons: ${JSON.stringify(after)}`);
  } finally {
    server.close();
  }

  // The console's own write: same origin, JSON, the session cookie.
  const app = await context.newPage();
  await app.goto(`${base}/app/`);
  const own = await app.evaluate(async (url) => {
    const r = await fetch(url, { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json', Accept: 'application/json' }, body: JSON.stringify({ displayName: 'Console' }) });
    return r.status;
  }, target);
  check(own === 201, `the console's own write: ${own}`);
  check(JSON.stringify(await persons()) === JSON.stringify(['Console']), 'only the console\'s person exists');
  await app.close();
  return [];
}

await runPhase(args, { 'cross-site': phaseCrossSite });
