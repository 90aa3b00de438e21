// The live-stream client: one server-sent event stream of the back end, kept open.
//
// `LiveStream` reads a stream over fetch (so that it sees the answer's status and can mark its
// requests as background polls, which do not keep an idle session alive), hands every message to
// its listeners, and keeps the connection up:
//   - a dropped or refused connection (network, 5xx, end of stream, no sign of life for
//     `silenceMs`; the combined stream sends a clock every second, the journal's a comment every
//     2 s, so that a frozen back end shows within seconds) is retried after a
//     back-off that doubles from `initialMs` to `maxMs` and starts again once a connection has
//     held for `stableMs`;
//   - a 401 ends the stream and tells the session layer (the session is gone); a 403 ends it with
//     state "forbidden";
//   - after a reconnect, `resume` may fetch what was missed while the stream was down; its
//     messages are delivered first, then those the new connection brought meanwhile, and
//     `keyOf` (a message's identity, such as a journal event id) drops every message already
//     delivered, so nothing arrives twice.
// `state`, `retryAt` and `downSince` are signals: the header shows them for every stream that runs
// (`activeStreams`).
import { signal } from '@preact/signals';
import { BACKGROUND_HEADER } from './api';
import { SseParser, type SseMessage } from './sse';

export type StreamState = 'idle' | 'connecting' | 'open' | 'retrying' | 'unauthorized' | 'forbidden' | 'closed';
export type { SseMessage };

export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realClock: Clock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
};

/** Where a resumed stream picks up: the last message delivered before it went down. */
export interface ResumePoint {
  lastMessage: SseMessage | undefined;
  lastKey: string | undefined;
  /** When the stream went down (ms). */
  downSince: number;
}

type FetchFn = (input: string, init?: RequestInit) => Promise<Response>;

export interface LiveStreamOptions {
  /** What the header calls the stream. */
  name: string;
  /** The stream's URL, read at each connection (filters may change it). */
  url: () => string;
  fetch?: FetchFn;
  clock?: Clock;
  initialMs?: number;
  maxMs?: number;
  stableMs?: number;
  silenceMs?: number;
  keyOf?: (m: SseMessage) => string | undefined;
  resume?: (from: ResumePoint) => Promise<SseMessage[]>;
  onUnauthorized?: () => void;
  /** How many keys are remembered for `keyOf`. */
  dedupeWindow?: number;
}

export type Listener = (m: SseMessage) => void;

export const activeStreams = signal<readonly LiveStream[]>([]);

export class LiveStream {
  readonly name: string;
  readonly state = signal<StreamState>('idle');
  /** When the next connection attempt is due (ms), while retrying. */
  readonly retryAt = signal<number | null>(null);
  /** Since when the stream has been down (ms), until it is open again. */
  readonly downSince = signal<number | null>(null);
  /** Why the last connection failed. */
  readonly lastError = signal<string | null>(null);

  private readonly o: Required<Omit<LiveStreamOptions, 'keyOf' | 'resume' | 'onUnauthorized' | 'fetch'>> &
    Pick<LiveStreamOptions, 'keyOf' | 'resume' | 'onUnauthorized'> & { fetch: FetchFn };
  private readonly listeners = new Map<string, Set<Listener>>();
  private readonly seen = new Set<string>();
  private abort: AbortController | null = null;
  private retryTimer: unknown = null;
  private silenceTimer: unknown = null;
  private delay: number;
  private openedAt = 0;
  private everOpen = false;
  private generation = 0;
  private lastMessage: SseMessage | undefined;
  private lastKey: string | undefined;

  constructor(options: LiveStreamOptions) {
    this.name = options.name;
    this.o = {
      clock: realClock,
      initialMs: 1000,
      maxMs: 30_000,
      stableMs: 5000,
      silenceMs: 4000,
      dedupeWindow: 5000,
      ...options,
      fetch: options.fetch ?? ((i, init) => globalThis.fetch(i, init)),
    };
    this.delay = this.o.initialMs;
  }

  /** Listens to messages of one event name ("message" for unnamed ones, "*" for all). */
  on(event: string, listener: Listener): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(listener);
    return () => set.delete(listener);
  }

  get running(): boolean {
    const s = this.state.value;
    return s === 'connecting' || s === 'open' || s === 'retrying';
  }

  start(): void {
    if (this.running) return;
    this.delay = this.o.initialMs;
    activeStreams.value = [...activeStreams.value.filter((s) => s !== this), this];
    this.connect();
  }

  stop(): void {
    this.halt();
    this.state.value = 'closed';
    this.retryAt.value = null;
    activeStreams.value = activeStreams.value.filter((s) => s !== this);
  }

  /** A new connection now (for a changed URL); what was delivered stays delivered. */
  restart(): void {
    this.halt();
    this.delay = this.o.initialMs;
    if (!activeStreams.value.includes(this)) activeStreams.value = [...activeStreams.value, this];
    this.connect();
  }

  private halt(): void {
    this.generation++;
    this.abort?.abort();
    this.abort = null;
    if (this.retryTimer !== null) this.o.clock.clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.clearSilence();
  }

  private clearSilence(): void {
    if (this.silenceTimer !== null) this.o.clock.clearTimeout(this.silenceTimer);
    this.silenceTimer = null;
  }

  private armSilence(gen: number): void {
    this.clearSilence();
    this.silenceTimer = this.o.clock.setTimeout(() => {
      if (gen !== this.generation) return;
      this.fail(gen, 'no sign of life from the server');
    }, this.o.silenceMs);
  }

  private connect(): void {
    const gen = ++this.generation;
    this.retryTimer = null;
    this.retryAt.value = null;
    this.state.value = 'connecting';
    const abort = new AbortController();
    this.abort = abort;
    void this.run(gen, abort);
  }

  private async run(gen: number, abort: AbortController): Promise<void> {
    let res: Response;
    try {
      res = await this.o.fetch(this.o.url(), {
        method: 'GET',
        headers: { Accept: 'text/event-stream', [BACKGROUND_HEADER]: '1' },
        credentials: 'same-origin',
        cache: 'no-store',
        signal: abort.signal,
      });
    } catch (e) {
      this.fail(gen, e instanceof Error ? e.message : String(e));
      return;
    }
    if (gen !== this.generation) return;
    if (res.status === 401 || res.status === 403) {
      this.halt();
      this.state.value = res.status === 401 ? 'unauthorized' : 'forbidden';
      this.lastError.value = `HTTP ${res.status}`;
      activeStreams.value = activeStreams.value.filter((s) => s !== this);
      if (res.status === 401) this.o.onUnauthorized?.();
      return;
    }
    if (!res.ok || !res.body) {
      this.fail(gen, `HTTP ${res.status}`);
      return;
    }
    const resuming = this.everOpen && this.o.resume !== undefined;
    const from: ResumePoint = {
      lastMessage: this.lastMessage,
      lastKey: this.lastKey,
      downSince: this.downSince.value ?? this.o.clock.now(),
    };
    this.everOpen = true;
    this.openedAt = this.o.clock.now();
    this.state.value = 'open';
    this.lastError.value = null;
    this.armSilence(gen);

    // Messages of the new connection wait while the gap is filled, then follow in order.
    const held: SseMessage[] | null = resuming ? [] : null;
    let holding = resuming;
    if (resuming) {
      void this.o
        .resume!(from)
        .catch(() => [] as SseMessage[])
        .then((missed) => {
          if (gen !== this.generation) return;
          for (const m of missed) this.deliver(m);
          holding = false;
          for (const m of held!) this.deliver(m);
          held!.length = 0;
          this.downSince.value = null;
        });
    } else {
      this.downSince.value = null;
    }

    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    const parser = new SseParser();
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (gen !== this.generation) return;
        if (done) break;
        this.armSilence(gen);
        for (const m of parser.push(decoder.decode(value, { stream: true }))) {
          if (holding) held!.push(m);
          else this.deliver(m);
        }
      }
    } catch (e) {
      if (gen === this.generation) this.fail(gen, e instanceof Error ? e.message : String(e));
      return;
    }
    this.fail(gen, 'the server ended the stream');
  }

  private deliver(m: SseMessage): void {
    const key = this.o.keyOf?.(m);
    if (key !== undefined) {
      if (this.seen.has(key)) return;
      this.seen.add(key);
      if (this.seen.size > this.o.dedupeWindow) {
        const oldest = this.seen.values().next().value;
        if (oldest !== undefined) this.seen.delete(oldest);
      }
      this.lastKey = key;
      this.lastMessage = m;
    } else if (this.o.keyOf === undefined) {
      this.lastMessage = m;
    }
    for (const event of [m.event, '*']) {
      const set = this.listeners.get(event);
      if (!set) continue;
      for (const l of [...set]) {
        try {
          l(m);
        } catch (e) {
          console.error('stream listener failed', e);
        }
      }
    }
  }

  private fail(gen: number, why: string): void {
    if (gen !== this.generation) return;
    this.halt();
    const now = this.o.clock.now();
    if (this.state.value === 'open' && now - this.openedAt >= this.o.stableMs) this.delay = this.o.initialMs;
    if (this.downSince.value === null) this.downSince.value = now;
    this.lastError.value = why;
    this.state.value = 'retrying';
    const wait = this.delay;
    this.delay = Math.min(this.o.maxMs, this.delay * 2);
    this.retryAt.value = now + wait;
    this.retryTimer = this.o.clock.setTimeout(() => this.connect(), wait);
  }
}
