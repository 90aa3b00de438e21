// The worker that holds the person index (core/personIndex.ts): it reads every person from the
// permissions API (the session cookie goes with the request, as with every request of the page)
// and answers the pages' searches, so that neither the reading of a long list nor a search over
// it holds up the page.
//
// Messages in: { id, op: 'load', force } and { id, op: 'query', q }. Out: { id, ok: true, total,
// at } for a load, { id, ok: true, page } for a query, { id, ok: false, status, message, code }
// for a failure (status 0 when the server could not be reached).
import { PersonIndex, type PersonQuery } from './personIndex';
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

let index: PersonIndex | null = null;
let at = 0;
let loading: Promise<void> | null = null;

async function read(): Promise<void> {
  let res: Response;
  try {
    res = await fetch('/api/perm/api/v1/persons', { headers: { Accept: 'application/json' }, credentials: 'same-origin', cache: 'no-store' });
  } catch (e) {
    throw new Failure(0, e instanceof Error ? e.message : String(e));
  }
  const text = await res.text();
  if (!res.ok) {
    let message = text.trim() || res.statusText;
    let code: string | undefined;
    try {
      const j = JSON.parse(text) as { error?: string; code?: string };
      if (typeof j.error === 'string') message = j.error;
      if (typeof j.code === 'string') code = j.code;
    } catch {
      /* plain text */
    }
    throw new Failure(res.status, message, code);
  }
  index = new PersonIndex((JSON.parse(text) as Person[] | null) ?? []);
  at = Date.now();
}

function load(force: boolean): Promise<void> {
  if (force || (!index && !loading)) {
    const p = read().finally(() => {
      if (loading === p) loading = null;
    });
    loading = p;
  }
  return loading ?? Promise.resolve();
}

scope.onmessage = (e: MessageEvent) => {
  const { id, op, q, force } = e.data as { id: number; op: 'load' | 'query'; q?: PersonQuery; force?: boolean };
  void (async () => {
    try {
      await load(!!force && op === 'load');
      if (!index) throw new Failure(0, 'no person list');
      if (op === 'load') scope.postMessage({ id, ok: true, total: index.size, at });
      else scope.postMessage({ id, ok: true, page: index.query(q!) });
    } catch (err) {
      const f = err instanceof Failure ? err : new Failure(0, String(err));
      scope.postMessage({ id, ok: false, status: f.status, message: f.message, code: f.code });
    }
  })();
};
