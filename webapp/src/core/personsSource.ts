// The person list for the pages that search all persons (the persons list, the choice of a
// person): the index in its worker (core/personsWorker.ts), or in the page where there is no
// worker (the unit tests). Failures come back as the API client's errors, and a refused session or
// right reaches the session as any other request's would.
import { apiClient, ApiError } from './api';
import { listPersons } from './endpoints/persons';
import { PersonIndex, type PersonPage, type PersonQuery } from './personIndex';

type Reply = { id: number; ok: true; total?: number; at?: number; page?: PersonPage } | { id: number; ok: false; status: number; message: string; code?: string };

let worker: Worker | null | undefined;
let next = 1;
const waiting = new Map<number, (r: Reply) => void>();
let local: Promise<PersonIndex> | null = null;
let stale = false;

function theWorker(): Worker | null {
  if (worker === undefined) {
    try {
      worker = typeof Worker === 'undefined' ? null : new Worker(new URL('./personsWorker.ts', import.meta.url), { type: 'module' });
      worker?.addEventListener('message', (e: MessageEvent<Reply>) => {
        const done = waiting.get(e.data.id);
        waiting.delete(e.data.id);
        done?.(e.data);
      });
    } catch {
      worker = null;
    }
  }
  return worker;
}

function fail(status: number, message: string, code?: string): never {
  const err = new ApiError(status, message, code, { error: message, code });
  if (err.unauthorized) apiClient().hooks.onUnauthorized?.(err);
  else if (err.passwordChangeRequired) apiClient().hooks.onPasswordChangeRequired?.(err);
  else if (err.forbidden) apiClient().hooks.onForbidden?.(err);
  throw err;
}

function ask(message: { op: 'load' | 'query'; q?: PersonQuery; force?: boolean }, w: Worker, signal?: AbortSignal): Promise<Reply> {
  const id = next++;
  return new Promise((ok, no) => {
    waiting.set(id, ok);
    signal?.addEventListener('abort', () => {
      waiting.delete(id);
      no(new DOMException('aborted', 'AbortError'));
    });
    w.postMessage({ id, ...message });
  });
}

function inPage(force: boolean): Promise<PersonIndex> {
  if (force || !local) {
    const p = listPersons({}).then((l) => new PersonIndex(l ?? []));
    local = p;
    p.catch(() => {
      if (local === p) local = null;
    });
  }
  return local;
}

/** Reads the list (again with `force`, or after `invalidatePersonList`); resolves with how many persons there are. */
export async function loadPersonList(force = false, signal?: AbortSignal): Promise<{ total: number }> {
  const again = force || stale;
  stale = false;
  const w = theWorker();
  if (!w) return { total: (await inPage(again)).size };
  const r = await ask({ op: 'load', force: again }, w, signal);
  if (!r.ok) fail(r.status, r.message, r.code);
  return { total: r.total ?? 0 };
}

/** One page of the persons that `q` finds. */
export async function queryPersons(q: PersonQuery, signal?: AbortSignal): Promise<PersonPage> {
  if (stale) await loadPersonList(false, signal);
  const w = theWorker();
  if (!w) return (await inPage(false)).query(q);
  const r = await ask({ op: 'query', q }, w, signal);
  if (!r.ok) fail(r.status, r.message, r.code);
  return r.page!;
}

/** The next read of the list reads it afresh (a person was created, changed or deleted here). */
export function invalidatePersonList(): void {
  stale = true;
  local = null;
}
