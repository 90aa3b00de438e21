import { afterEach, describe, expect, it, vi } from 'vitest';
import { JsonArrayReader } from '../src/core/jsonArrayStream';
import { settle } from './helpers';

/** Everything the reader hands out for `text` pushed in pieces of `size` characters. */
function readInPieces(text: string, size: number): unknown[] {
  const r = new JsonArrayReader();
  const out: unknown[] = [];
  for (let i = 0; i < text.length; i += size) out.push(...r.push(text.slice(i, i + size)));
  out.push(...r.end());
  return out;
}

describe('JsonArrayReader', () => {
  const tricky = [
    { personId: 1, displayName: 'Иванова "Мария" [ } {', props: { a: [1, { b: '\\' }] } },
    { personId: 2, displayName: 'back\\slash\\"quote', props: {} },
    { personId: 3, displayName: '\u00e9\ud83d\ude00', list: [[], [[]], {}] },
  ];
  it.each([
    ['objects with brackets, quotes and back slashes in their texts', JSON.stringify(tricky, null, 1)],
    ['no blanks', JSON.stringify(tricky)],
    ['an empty array', ' [ ]\n'],
    ['null', 'null\n'],
    ['other values with the end', '[1, "a,]", true, {"x": 1}, null]'],
  ])('reads %s in pieces of any size', (_name, text) => {
    const want = JSON.parse(text) ?? [];
    for (const size of [1, 2, 3, 7, 64, text.length]) expect(readInPieces(text, size)).toEqual(want);
  });

  it('hands out each object as soon as it is complete', () => {
    const r = new JsonArrayReader<{ n: number }>();
    expect(r.push('[{"n":1},{"n"')).toEqual([{ n: 1 }]);
    expect(r.push(':2}')).toEqual([{ n: 2 }]);
    expect(r.push(',{"n":3},{"n":4}')).toEqual([{ n: 3 }, { n: 4 }]);
    expect(r.push(']\n')).toEqual([]);
    expect(r.end()).toEqual([]);
  });

  it.each([
    ['a text cut short', '[{"n":1},{"n":', 'end'],
    ['no array', '{"n":1}', 'push'],
    ['bad JSON inside', '[{"n":1,}]', 'push'],
    ['text after the array', '[1] 2', 'end'],
    ['nothing', '', 'end'],
  ])('fails on %s', (_name, text, where) => {
    const r = new JsonArrayReader();
    if (where === 'push') expect(() => r.push(text)).toThrow(SyntaxError);
    else {
      r.push(text);
      expect(() => r.end()).toThrow(SyntaxError);
    }
  });
});

/** The persons worker, run in this thread: its messages out, and a way to send it one. */
async function startWorker() {
  const out: Record<string, unknown>[] = [];
  const scope = { postMessage: (m: Record<string, unknown>) => out.push(m), onmessage: null as ((e: MessageEvent) => void) | null };
  vi.stubGlobal('self', scope);
  vi.resetModules();
  await import('../src/core/personsWorker');
  let next = 1;
  const send = async (m: Record<string, unknown>) => {
    const id = next++;
    scope.onmessage!({ data: { id, ...m } } as MessageEvent);
    for (let i = 0; i < 200 && !out.some((x) => x.id === id); i++) await settle();
    return out.find((x) => x.id === id);
  };
  return { out, send };
}

/** An answer whose body is sent piece by piece: `release` sends the next piece (the last ends it). */
function heldAnswer(pieces: string[]) {
  let control!: ReadableStreamDefaultController<Uint8Array>;
  const body = new ReadableStream<Uint8Array>({ start: (c) => void (control = c) });
  const enc = new TextEncoder();
  let sent = 0;
  const release = () => {
    control.enqueue(enc.encode(pieces[sent++]!));
    if (sent === pieces.length) control.close();
  };
  return { response: new Response(body, { status: 200, headers: { 'Content-Type': 'application/json' } }), release };
}

describe('the persons worker', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('answers the first rows while the list is still coming and the search once it is in', async () => {
    const persons = Array.from({ length: 500 }, (_, i) => ({ personId: i + 1, state: 'active', displayName: i % 2 ? `Петров ${i + 1}` : `Иванова ${i + 1}` }));
    const text = JSON.stringify(persons);
    const cut = text.indexOf('{"personId":301,');
    const answer = heldAnswer([text.slice(0, cut + 5), text.slice(cut + 5)]);
    vi.stubGlobal('fetch', vi.fn(async () => answer.response));
    const { out, send } = await startWorker();

    answer.release();
    const loaded = await send({ op: 'load' });
    expect(loaded).toMatchObject({ ok: true, total: 300, complete: false });
    const first = (await send({ op: 'query', q: { offset: 0, limit: 50 } })) as { page: { rows: { personId: number }[]; total: number } };
    expect(first.page.rows.map((p) => p.personId)).toEqual(persons.slice(0, 50).map((p) => p.personId));
    expect(first.page.total).toBe(300);

    // A search waits for the whole list.
    const searched = send({ op: 'query', q: { name: 'иванова', offset: 0, limit: 10 } });
    await settle();
    expect(out.some((m) => m.page && (m.page as { total: number }).total === 250)).toBe(false);
    expect(out.filter((m) => m.progress).at(-1)).toMatchObject({ total: 300, complete: false });
    answer.release();
    expect(((await searched) as { page: { total: number } }).page.total).toBe(250);
    expect(out.filter((m) => m.progress).at(-1)).toMatchObject({ total: 500, complete: true });
    expect(await send({ op: 'load' })).toMatchObject({ ok: true, total: 500, complete: true });
  });

  it('tells the page of a list cut short after its first rows', async () => {
    const persons = Array.from({ length: 300 }, (_, i) => ({ personId: i + 1, state: 'active' }));
    const text = JSON.stringify(persons);
    const answer = heldAnswer([text.slice(0, text.length - 20), '']);
    vi.stubGlobal('fetch', vi.fn(async () => answer.response));
    const { out, send } = await startWorker();
    answer.release();
    expect(await send({ op: 'load' })).toMatchObject({ ok: true, complete: false });
    answer.release();
    for (let i = 0; i < 200 && !out.some((m) => m.failed); i++) await settle();
    expect(out.find((m) => m.failed)).toMatchObject({ progress: true, failed: { status: 0 } });
  });
});
