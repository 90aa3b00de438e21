import { describe, expect, it } from 'vitest';
import { BACKGROUND_HEADER } from '../src/core/api';
import { SseParser } from '../src/core/sse';
import { LiveStream, activeStreams, type SseMessage } from '../src/core/stream';
import { FakeServer, ManualClock, settle } from './helpers';

describe('SseParser', () => {
  it.each([
    ['unnamed message', 'data: 1\n\n', [{ event: 'message', data: '1' }]],
    ['named message', 'event: time\ndata: 5\n\n', [{ event: 'time', data: '5' }]],
    ['comments only', ': ok\n\n: ping\n\n', []],
    ['several data lines', 'data: a\ndata: b\n\n', [{ event: 'message', data: 'a\nb' }]],
    ['CRLF line ends', 'event: x\r\ndata: y\r\n\r\n', [{ event: 'x', data: 'y' }]],
    ['no space after the colon', 'data:z\n\n', [{ event: 'message', data: 'z' }]],
    ['an event name without data is no message', 'event: x\n\n', []],
  ])('%s', (_name, wire, want) => {
    expect(new SseParser().push(wire)).toEqual(want);
  });

  it('joins messages split across chunks, also inside a CRLF', () => {
    const p = new SseParser();
    const got = [...p.push('event: de'), ...p.push('vice-events\r'), ...p.push('\ndata: {"a":'), ...p.push('1}\r'), ...p.push('\n\r\n')];
    expect(got).toEqual([{ event: 'device-events', data: '{"a":1}' }]);
  });
});

function journalFrame(id: number): string {
  return `data: ${JSON.stringify({ eventId: id, tsMs: 1000 + id, summary: `e${id}` })}\n\n`;
}

const keyOf = (m: SseMessage) => {
  const id = (JSON.parse(m.data) as { eventId?: number }).eventId;
  return id ? `e${id}` : undefined;
};

function setup(extra: Partial<ConstructorParameters<typeof LiveStream>[0]> = {}) {
  const server = new FakeServer();
  const clock = new ManualClock();
  const got: string[] = [];
  const s = new LiveStream({ name: 'journal', url: () => '/stream', fetch: server.fetch, clock, initialMs: 1000, maxMs: 8000, stableMs: 5000, silenceMs: 40_000, ...extra });
  s.on('*', (m) => got.push(m.data));
  return { server, clock, got, s };
}

describe('LiveStream', () => {
  it('marks its requests as background polls and delivers messages', async () => {
    const { server, got, s } = setup();
    s.start();
    await settle();
    expect(s.state.value).toBe('open');
    expect(server.last().headers[BACKGROUND_HEADER]).toBe('1');
    server.last().send(': ok\n\ndata: hello\n\n');
    await settle();
    expect(got).toEqual(['hello']);
    expect(activeStreams.value).toContain(s);
    s.stop();
    expect(activeStreams.value).not.toContain(s);
  });

  it('retries a lost connection with a back-off that doubles up to its ceiling', async () => {
    const { server, clock, s } = setup();
    server.answer('network', 503, 'network', 'network', 'network');
    s.start();
    await settle();
    const waits: number[] = [];
    for (let i = 0; i < 5; i++) {
      expect(s.state.value).toBe('retrying');
      const wait = s.retryAt.value! - clock.now();
      waits.push(wait);
      await clock.advance(wait);
    }
    expect(waits).toEqual([1000, 2000, 4000, 8000, 8000]);
    expect(s.state.value).toBe('open');
    expect(server.requests).toHaveLength(6);
    expect(s.downSince.value).toBeNull();
    s.stop();
  });

  it('starts the back-off again after a connection that held', async () => {
    const { server, clock, s } = setup();
    server.answer('network', 'network');
    s.start();
    await settle();
    await clock.advance(1000);
    await clock.advance(2000);
    expect(s.state.value).toBe('open');
    await clock.advance(6000); // held longer than stableMs
    server.last().end();
    await settle();
    expect(s.retryAt.value! - clock.now()).toBe(1000);
    s.stop();
  });

  it('counts a silent connection as lost', async () => {
    const { server, clock, s } = setup();
    s.start();
    await settle();
    server.last().send(': ok\n\n');
    await settle();
    await clock.advance(39_000);
    expect(s.state.value).toBe('open');
    await clock.advance(1500);
    expect(s.state.value).toBe('retrying');
    expect(server.requests[0]!.aborted).toBe(true);
    await clock.advance(1000);
    expect(s.state.value).toBe('open');
    expect(server.requests).toHaveLength(2);
    s.stop();
  });

  it('after a reconnect, fills the gap first and delivers nothing twice', async () => {
    const resumed: (string | undefined)[] = [];
    const { server, clock, got, s } = setup({
      keyOf,
      resume: async (from) => {
        resumed.push(from.lastKey);
        // What the journal holds since the last event seen: that one again, and the missed ones.
        return [2, 3, 4].map((id) => ({ event: 'message', data: journalFrame(id).slice(6, -2) }));
      },
    });
    s.start();
    await settle();
    server.last().send(journalFrame(1) + journalFrame(2));
    await settle();
    server.last().end();
    await settle();
    expect(s.state.value).toBe('retrying');
    await clock.advance(1000);
    // The new connection brings 4 (already filled in) and 5 while the gap is being filled.
    server.last().send(journalFrame(4) + journalFrame(5));
    await settle();
    expect(resumed).toEqual(['e2']);
    expect(got.map((d) => JSON.parse(d).eventId)).toEqual([1, 2, 3, 4, 5]);
    s.stop();
  });

  it.each([
    [401, 'unauthorized', true],
    [403, 'forbidden', false],
  ])('stops on %i without retrying', async (status, state, told) => {
    let unauthorized = 0;
    const { server, clock, s } = setup({ onUnauthorized: () => unauthorized++ });
    server.answer(status);
    s.start();
    await settle();
    expect(s.state.value).toBe(state);
    await clock.advance(60_000);
    expect(server.requests).toHaveLength(1);
    expect(unauthorized).toBe(told ? 1 : 0);
    expect(activeStreams.value).not.toContain(s);
  });

  it('restart opens a new connection to the current URL', async () => {
    let url = '/stream?a=1';
    const { server, s } = setup({ url: () => url });
    s.start();
    await settle();
    url = '/stream?a=2';
    s.restart();
    await settle();
    expect(server.requests.map((r) => r.url)).toEqual(['/stream?a=1', '/stream?a=2']);
    expect(server.requests[0]!.aborted).toBe(true);
    expect(s.state.value).toBe('open');
    s.stop();
  });
});

describe('a frozen server', () => {
  it('counts as no link after 4 s without a sign of life, while pings keep the stream open', async () => {
    const server = new FakeServer();
    const clock = new ManualClock();
    const s = new LiveStream({ name: 'journal', url: () => '/stream', fetch: server.fetch, clock });
    s.start();
    await settle();
    expect(s.state.value).toBe('open');
    // The journal's stream pings every 2 s: that is life.
    for (let i = 0; i < 5; i++) {
      await clock.advance(2000);
      server.last().send(': ping\n\n');
      await settle();
      expect(s.state.value).toBe('open');
    }
    await clock.advance(3999);
    expect(s.state.value).toBe('open');
    await clock.advance(1);
    expect(s.state.value).toBe('retrying');
    expect(s.downSince.value).not.toBeNull();
    s.stop();
  });
});
