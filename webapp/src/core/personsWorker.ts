// The worker that holds the person index (core/personIndex.ts): it reads every person from the
// permissions API (the session cookie goes with the request, as with every request of the page)
// and answers the pages' searches, so that neither the reading of a long list nor a search over
// it holds up the page.
//
// The list is read as it arrives (the server sends it in pieces): a load is answered once the
// first rows are in, and the first pages of the list in its own order (by id, unfiltered) are
// answered from what came so far; a search, another order or a page further on waits for the
// whole list. While the list comes in, the worker tells the page how many persons it holds.
//
// Messages in: { id, op: 'load', force } and { id, op: 'query', q }. Out: { id, ok: true, total,
// complete, load } for a load, { id, ok: true, page } for a query, { id, ok: false, status,
// message, code } for a failure (status 0 when the server could not be reached), and, without an
// id, { progress: true, load, total, complete } while the list comes in or { progress: true, load,
// failed: { status, message, code } } when its reading failed after its first rows.
import { JsonArrayReader } from './jsonArrayStream';
import { PersonIndex, type PersonPage, type PersonQuery } from './personIndex';
import type { Person } from './endpoints/persons';

interface Scope {
  postMessage(message: unknown): void;
  onmessage: ((e: MessageEvent) => void) | null;
}
const scope = self as unknown as Scope;

class Failure extends Error {
  constructor(
    readonly status: number,
    message: string,
    readonly code?: string,
  ) {
    super(message);
  }
}

/** Persons in hand before a load is answered: the largest page of the persons list. */
const FIRST_ROWS = 200;
/** How often the page hears how many persons came in (ms). */
const PROGRESS_EVERY = 250;
/** The longest the reading works before the page's requests get their turn (ms). */
const TURN = 8;

/**
 * Lets the messages waiting for the worker run. Pieces of an answer already received are read in
 * promise continuations, which run before any message: without a turn given now and then, a page
 * asking for its first rows would wait for the whole list. A message channel gives the turn
 * without the timers' clamping.
 */
function nextTurn(): Promise<void> {
  return new Promise((ok) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => {
      ch.port1.close();
      ok();
    };
    ch.port2.postMessage(0);
  });
}

/** One reading of the list. */
interface Load {
  n: number;
  /** The persons so far, in the answer's order (by id). */
  list: Person[];
  /** Once the whole list is in. */
  index: PersonIndex | null;
  /** Settles once the first rows are in (or the whole list, or its failure). */
  first: Promise<void>;
  whole: Promise<void>;
  abort: AbortController;
}

let current: Load | null = null;
let loads = 0;

async function failureOf(res: Response): Promise<Failure> {
  const text = await res.text();
  let message = text.trim() || res.statusText;
  let code: string | undefined;
  try {
    const j = JSON.parse(text) as { error?: string; code?: string };
    if (typeof j.error === 'string') message = j.error;
    if (typeof j.code === 'string') code = j.code;
  } catch {
    /* plain text */
  }
  return new Failure(res.status, message, code);
}

function start(): Load {
  current?.abort.abort();
  let firstIn!: () => void;
  const firstRows = new Promise<void>((ok) => (firstIn = ok));
  const l: Load = { n: ++loads, list: [], index: null, first: firstRows, whole: Promise.resolve(), abort: new AbortController() };
  let told = 0;
  const take = (rows: Person[]) => {
    for (const p of rows) l.list.push(p);
    if (l.list.length >= FIRST_ROWS) firstIn();
    const now = Date.now();
    if (rows.length && now - told >= PROGRESS_EVERY && current === l) {
      told = now;
      scope.postMessage({ progress: true, load: l.n, total: l.list.length, complete: false });
    }
  };
  l.whole = (async () => {
    let res: Response;
    try {
      res = await fetch('/api/perm/api/v1/persons', { headers: { Accept: 'application/json' }, credentials: 'same-origin', cache: 'no-store', signal: l.abort.signal });
    } catch (e) {
      throw new Failure(0, e instanceof Error ? e.message : String(e));
    }
    if (!res.ok) throw await failureOf(res);
    const reader = new JsonArrayReader<Person>();
    try {
      if (res.body && typeof TextDecoderStream !== 'undefined') {
        const pieces = res.body.pipeThrough(new TextDecoderStream()).getReader();
        let turn = performance.now();
        for (;;) {
          const { done, value } = await pieces.read();
          if (done) break;
          take(reader.push(value));
          if (performance.now() - turn >= TURN) {
            await nextTurn();
            turn = performance.now();
          }
        }
      } else take(reader.push(await res.text()));
      take(reader.end());
    } catch (e) {
      throw new Failure(0, e instanceof Error ? e.message : String(e));
    }
    l.index = new PersonIndex(l.list);
    if (current === l) scope.postMessage({ progress: true, load: l.n, total: l.index.size, complete: true });
  })();
  l.first = Promise.race([firstRows, l.whole]);
  // A failure after the first rows: the page hears of it (before them, the load answers it).
  void l.first.then(
    () =>
      l.whole.catch((err: unknown) => {
        if (current !== l || l.abort.signal.aborted) return;
        const f = err instanceof Failure ? err : new Failure(0, String(err));
        scope.postMessage({ progress: true, load: l.n, failed: { status: f.status, message: f.message, code: f.code } });
      }),
    () => undefined,
  );
  current = l;
  return l;
}

/** The reading under way or done; a new one with `force` or after a failed one. */
async function load(force: boolean): Promise<Load> {
  let l = current;
  if (force || !l) l = start();
  else {
    try {
      await l.first;
    } catch {
      if (current === l) l = start();
    }
  }
  await l.first;
  return l;
}

/** The list in its own order, unfiltered: what the first rows already answer. */
function inOwnOrder(q: PersonQuery): boolean {
  return !(q.name ?? '').trim() && !q.state && !q.ids && (!q.sort || (q.sort.key === 'id' && q.sort.dir === 'asc'));
}

async function query(q: PersonQuery): Promise<PersonPage> {
  const l = await load(false);
  if (!l.index && inOwnOrder(q) && q.offset + q.limit <= l.list.length) return { rows: l.list.slice(q.offset, q.offset + q.limit), total: l.list.length };
  await l.whole;
  return l.index!.query(q);
}

scope.onmessage = (e: MessageEvent) => {
  const { id, op, q, force } = e.data as { id: number; op: 'load' | 'query'; q?: PersonQuery; force?: boolean };
  void (async () => {
    try {
      if (op === 'load') {
        const l = await load(!!force);
        scope.postMessage({ id, ok: true, total: l.index?.size ?? l.list.length, complete: !!l.index, load: l.n });
      } else scope.postMessage({ id, ok: true, page: await query(q!) });
    } catch (err) {
      const f = err instanceof Failure ? err : new Failure(0, String(err));
      scope.postMessage({ id, ok: false, status: f.status, message: f.message, code: f.code });
    }
  })();
};
