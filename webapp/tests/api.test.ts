import { afterEach, describe, expect, it } from 'vitest';
import { ApiClient, ApiError, BACKGROUND_HEADER, fillPath, queryString, route, setApiClient } from '../src/core/api';
import { describeError } from '../src/core/errors';

interface Seen {
  url: string;
  init: RequestInit;
}

function client(answer: (url: string) => Response | Promise<Response>, hooks = {}) {
  const seen: Seen[] = [];
  const c = new ApiClient(async (url, init) => {
    seen.push({ url, init: init ?? {} });
    return answer(url);
  }, hooks);
  return { c, seen };
}

const json = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json; charset=utf-8' } });

describe('queryString and fillPath', () => {
  it.each([
    [{}, ''],
    [{ a: 1, b: 'x y' }, '?a=1&b=x%20y'],
    [{ category: ['access', 'audit'] }, '?category=access&category=audit'],
    [{ a: '', b: undefined, c: null, d: [] }, ''],
    [{ flag: true, q: 'Иванова' }, '?flag=true&q=%D0%98%D0%B2%D0%B0%D0%BD%D0%BE%D0%B2%D0%B0'],
  ])('%j → %s', (q, want) => {
    expect(queryString(q)).toBe(want);
  });

  it('encodes each parameter as one path segment', () => {
    expect(fillPath('/api/v1/journal/events/{eventId}/marks/{tag}', { eventId: 7, tag: 'a/b c' })).toBe('/api/v1/journal/events/7/marks/a%2Fb%20c');
    expect(() => fillPath('/x/{id}', {})).toThrow(/no value/);
  });
});

describe('ApiClient', () => {
  afterEach(() => setApiClient(new ApiClient()));

  it('sends JSON with the session cookie of the page and reads JSON', async () => {
    const { c, seen } = client(() => json(200, { ok: true }));
    expect(await c.request('POST', '/api/auth/api/v1/login', { body: { login: 'a', password: 'b' } })).toEqual({ ok: true });
    const init = seen[0]!.init;
    expect(init.method).toBe('POST');
    expect(init.credentials).toBe('same-origin');
    expect((init.headers as Record<string, string>)['Content-Type']).toBe('application/json');
    expect(init.body).toBe('{"login":"a","password":"b"}');
  });

  it('marks background polls, and only those', async () => {
    const { c, seen } = client(() => json(200, {}));
    await c.request('GET', '/a', { background: true });
    await c.request('GET', '/b');
    expect((seen[0]!.init.headers as Record<string, string>)[BACKGROUND_HEADER]).toBe('1');
    expect((seen[1]!.init.headers as Record<string, string>)[BACKGROUND_HEADER]).toBeUndefined();
  });

  it.each([
    ['JSON error with code', json(403, { error: 'password change required', code: 'password_change_required' }), 403, 'password change required', 'password_change_required'],
    ['JSON error', json(400, { error: 'zone is required' }), 400, 'zone is required', undefined],
    ['plain text error', new Response('404 page not found\n', { status: 404 }), 404, '404 page not found', undefined],
    ['empty error body', new Response('', { status: 502, statusText: 'Bad Gateway' }), 502, 'Bad Gateway', undefined],
  ])('a %s carries the status, the text and the code', async (_n, res, status, message, code) => {
    const { c } = client(() => res);
    const e = (await c.request('GET', '/x').catch((x) => x)) as ApiError;
    expect(e).toBeInstanceOf(ApiError);
    expect([e.status, e.serverMessage, e.code]).toEqual([status, message, code]);
  });

  it('tells the session of a 401 and of a password hold, not of a refused right', async () => {
    const told: string[] = [];
    const hooks = { onUnauthorized: () => told.push('401'), onPasswordChangeRequired: () => told.push('pw') };
    const answers = [
      json(401, { error: 'authentication required' }),
      json(403, { error: 'password change required', code: 'password_change_required' }),
      json(403, { error: 'permission denied' }),
    ];
    const { c } = client(() => answers.shift()!, hooks);
    const errors: ApiError[] = [];
    for (let i = 0; i < 3; i++) errors.push(await c.request('GET', '/x').catch((x: ApiError) => x) as ApiError);
    expect(told).toEqual(['401', 'pw']);
    expect(errors.map((e) => [e.unauthorized, e.passwordChangeRequired, e.forbidden])).toEqual([
      [true, false, false],
      [false, true, false],
      [false, false, true],
    ]);
    expect(describeError(errors[2])).toBe('Недостаточно прав для этого действия.');
    expect(describeError(errors[0])).toBe('Требуется вход в систему');
  });

  it('turns an unreachable server into status 0', async () => {
    const c = new ApiClient(() => Promise.reject(new TypeError('Failed to fetch')));
    const e = (await c.request('GET', '/x').catch((x) => x)) as ApiError;
    expect(e.network).toBe(true);
    expect(describeError(e)).toBe('Сервер недоступен. Проверьте связь и повторите.');
  });

  it('reads a download piece by piece and reports its progress', async () => {
    const parts = ['a;b\n', '1;2\n', '3;4\n'];
    const body = new ReadableStream<Uint8Array>({
      start(ctrl) {
        for (const p of parts) ctrl.enqueue(new TextEncoder().encode(p));
        ctrl.close();
      },
    });
    const { c } = client(
      () =>
        new Response(body, {
          status: 200,
          headers: { 'Content-Type': 'text/csv', 'Content-Disposition': 'attachment; filename="journal-1.csv"' },
        }),
    );
    const progress: number[] = [];
    const got = await c.download('POST', '/export', { body: {}, onProgress: (p) => progress.push(p.received) });
    expect(progress).toEqual([4, 8, 12]);
    expect(got.fileName).toBe('journal-1.csv');
    expect(await got.blob.text()).toBe('a;b\n1;2\n3;4\n');
  });

  it('declared routes fill their path and query', async () => {
    const { c, seen } = client(() => json(200, { items: [] }));
    setApiClient(c);
    const get = route<{ items: unknown[] }, { archive?: string }>()('GET', 'journal', '/api/v1/journal/events/{eventId}');
    await get({ params: { eventId: 42 }, query: { archive: 'abc' } });
    expect(seen[0]!.url).toBe('/api/journal/api/v1/journal/events/42?archive=abc');
    expect(get.url({ params: { eventId: 5 } })).toBe('/api/journal/api/v1/journal/events/5');
  });
});
