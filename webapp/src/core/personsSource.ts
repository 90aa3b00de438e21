// The person list for the pages that search all persons (the persons list, the choice of a
// person): the index in its worker (core/personsWorker.ts), or in the page where there is no
// worker (the unit tests). Failures come back as the API client's errors, and a refused session or
// right reaches the session as any other request's would. The worker answers a load once the
// first rows are in; how the rest comes in reaches the listeners of onPersonListProgress.
import { apiClient, ApiError } from './api';
import { listPersons } from './endpoints/persons';
import { PersonIndex, type PersonPage, type PersonQuery } from './personIndex';

type Reply = { id: number; ok: true; total?: number; complete?: boolean; load?: number; page?: PersonPage } | { id: number; ok: false; status: number; message: string; code?: string };

/** How far a reading of the list is: `load` tells the readings apart. */
export interface ListProgress {
  load: number;
  total: number;
  complete: boolean;
  /** The reading failed after its first rows. */
  failed?: ApiError;
}

type ProgressNote = { progress: true; load: number; total?: number; complete?: boolean; failed?: { status: number; message: string; code?: string } };
const listeners = new Set<(p: ListProgress) => void>();

let worker: Worker | null | undefined;
let next = 1;
const waiting = new Map<number, (r: Reply) => void>();
let local: Promise<PersonIndex> | null = null;
let stale = false;

function theWorker(): Worker | null {
  if (worker === undefined) {
    try {
      worker = typeof Worker === 'undefined' ? null : new Worker(new URL('./personsWorker.ts', import.meta.url), { type: 'module' });
      worker?.addEventListener('message', (e: MessageEvent<Reply | ProgressNote>) => {
        if ('progress' in e.data) return tell(e.data);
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

function failure(status: number, message: string, code?: string): ApiError {
  const err = new ApiError(status, message, code, { error: message, code });
  if (err.unauthorized) apiClient().hooks.onUnauthorized?.(err);
  else if (err.passwordChangeRequired) apiClient().hooks.onPasswordChangeRequired?.(err);
  else if (err.forbidden) apiClient().hooks.onForbidden?.(err);
  return err;
}

function fail(status: number, message: string, code?: string): never {
  throw failure(status, message, code);
}

function tell(n: ProgressNote): void {
  const p: ListProgress = n.failed
    ? { load: n.load, total: 0, complete: false, failed: failure(n.failed.status, n.failed.message, n.failed.code) }
    : { load: n.load, total: n.total ?? 0, complete: !!n.complete };
  for (const l of listeners) l(p);
}

/** Hears how the list comes in after a load answered; answers the function that stops it. */
export function onPersonListProgress(listener: (p: ListProgress) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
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

/**
 * Reads the list (again with `force`, or after `invalidatePersonList`); resolves once its first
 * rows are in, with how many persons are in (`complete` once the whole list is).
 */
export async function loadPersonList(force = false, signal?: AbortSignal): Promise<ListProgress> {
  const again = force || stale;
  stale = false;
  const w = theWorker();
  if (!w) return { load: 0, total: (await inPage(again)).size, complete: true };
  const r = await ask({ op: 'load', force: again }, w, signal);
  if (!r.ok) fail(r.status, r.message, r.code);
  return { load: r.load ?? 0, total: r.total ?? 0, complete: r.complete ?? true };
}

/** Starts reading the list before a page asks for it (the persons page, as its code arrives). */
export function readPersonListEarly(): void {
  const w = theWorker();
  // Its answer goes to no one: the page's own load answers how the reading went.
  if (w && !stale) w.postMessage({ id: 0, op: 'load' });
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
