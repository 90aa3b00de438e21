// Long jobs: an export, a verification, an archive run, a report build, a scan.
//
// A job runs in the application, not in the page that started it: the operator may leave the page
// and find the job again in the header's job list, with its progress, its result (a file to save,
// a verdict) and a link back to the page it belongs to. A job that the server runs on its own
// (a full verification of the journal) is followed by polling; its page also finds it again after
// a reload, from the server's status. Jobs are kept for the life of the tab, never in storage.
import { signal } from '@preact/signals';
import { describeError } from './errors';

export type JobState = 'running' | 'done' | 'failed';

export interface JobProgress {
  done: number;
  total?: number;
  /** How `done` and `total` read: bytes or rows. */
  unit: 'bytes' | 'rows' | 'percent' | 'steps';
}

export interface JobResult {
  /** A file to save: its object URL and name. */
  file?: { url: string; name: string; size: number };
  /** A short verdict for the operator. */
  text?: string;
  ok?: boolean;
}

export interface Job {
  id: number;
  /** What started it, such as "journal.export"; a page finds its own jobs by kind. */
  kind: string;
  title: string;
  state: JobState;
  progress?: JobProgress;
  startedAt: number;
  finishedAt?: number;
  result?: JobResult;
  error?: string;
  /** The link ("#/…") of the page the job belongs to. */
  link?: string;
}

export const jobs = signal<readonly Job[]>([]);
let nextId = 1;

function patch(id: number, change: Partial<Job>): void {
  jobs.value = jobs.value.map((j) => (j.id === id ? { ...j, ...change } : j));
}

export interface JobSpec {
  kind: string;
  title: string;
  link?: string;
  run: (progress: (p: JobProgress) => void, signal: AbortSignal) => Promise<JobResult>;
}

const aborts = new Map<number, AbortController>();

/** Starts a job; its progress and outcome show in `jobs`. Resolves with the finished job. */
export function startJob(spec: JobSpec): Promise<Job> {
  const id = nextId++;
  const abort = new AbortController();
  aborts.set(id, abort);
  const job: Job = { id, kind: spec.kind, title: spec.title, link: spec.link, state: 'running', startedAt: Date.now() };
  jobs.value = [job, ...jobs.value];
  return spec
    .run((p) => patch(id, { progress: p }), abort.signal)
    .then(
      (result) => patch(id, { state: 'done', result, finishedAt: Date.now() }),
      (e) => patch(id, { state: 'failed', error: describeError(e), finishedAt: Date.now() }),
    )
    .then(() => {
      aborts.delete(id);
      return jobs.value.find((j) => j.id === id)!;
    });
}

/** Removes a finished job from the list (and frees its file); a running one is cancelled first. */
export function dismissJob(id: number): void {
  aborts.get(id)?.abort();
  aborts.delete(id);
  const j = jobs.value.find((x) => x.id === id);
  if (j?.result?.file) URL.revokeObjectURL(j.result.file.url);
  jobs.value = jobs.value.filter((x) => x.id !== id);
}

export function jobsOfKind(kind: string): Job[] {
  return jobs.value.filter((j) => j.kind === kind);
}

/** Waits `ms`, or rejects when `signal` aborts. */
export function pause(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((ok, fail) => {
    const h = setTimeout(ok, ms);
    signal.addEventListener('abort', () => {
      clearTimeout(h);
      fail(new DOMException('aborted', 'AbortError'));
    });
  });
}
