// Test doubles shared by the unit tests: a clock whose time moves only when told, and a server
// whose event streams the test writes into.
import type { Clock } from '../src/core/stream';

export class ManualClock implements Clock {
  private t = 1_000_000;
  private timers: { at: number; fn: () => void; id: number }[] = [];
  private next = 1;

  now(): number {
    return this.t;
  }
  setTimeout(fn: () => void, ms: number): unknown {
    const id = this.next++;
    this.timers.push({ at: this.t + ms, fn, id });
    return id;
  }
  clearTimeout(handle: unknown): void {
    this.timers = this.timers.filter((x) => x.id !== handle);
  }
  /** Timers still pending, soonest first (delays from now). */
  pending(): number[] {
    return this.timers.map((x) => x.at - this.t).sort((a, b) => a - b);
  }
  /** Moves time on, running every timer that falls due, in order. */
  async advance(ms: number): Promise<void> {
    const end = this.t + ms;
    for (;;) {
      this.timers.sort((a, b) => a.at - b.at);
      const due = this.timers[0];
      if (!due || due.at > end) break;
      this.timers.shift();
      this.t = due.at;
      due.fn();
      await settle();
    }
    this.t = end;
    await settle();
  }
}

/** Lets pending promise chains and stream reads run. */
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((ok) => setTimeout(ok, 0));
}

export interface FakeStream {
  url: string;
  headers: Record<string, string>;
  send(text: string): void;
  end(): void;
  aborted: boolean;
}

/**
 * A fetch whose answers the test decides: `answer(status)` queues the next answer (a stream for
 * 200); every request is recorded with its stream.
 */
export class FakeServer {
  readonly requests: FakeStream[] = [];
  private answers: (number | 'network')[] = [];

  answer(...statuses: (number | 'network')[]): void {
    this.answers.push(...statuses);
  }

  readonly fetch = (url: string, init?: RequestInit): Promise<Response> => {
    const status = this.answers.shift() ?? 200;
    const enc = new TextEncoder();
    let ctrl!: ReadableStreamDefaultController<Uint8Array>;
    const record: FakeStream = {
      url,
      headers: (init?.headers ?? {}) as Record<string, string>,
      aborted: false,
      send: (text) => ctrl.enqueue(enc.encode(text)),
      end: () => ctrl.close(),
    };
    this.requests.push(record);
    if (status === 'network') return Promise.reject(new TypeError('Failed to fetch'));
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        ctrl = c;
      },
    });
    init?.signal?.addEventListener('abort', () => {
      record.aborted = true;
      try {
        ctrl.error(new DOMException('aborted', 'AbortError'));
      } catch {
        /* already closed */
      }
    });
    return Promise.resolve(new Response(status === 200 ? body : JSON.stringify({ error: 'x' }), { status }));
  };

  last(): FakeStream {
    return this.requests[this.requests.length - 1]!;
  }
}
