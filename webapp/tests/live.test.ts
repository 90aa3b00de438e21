import { afterEach, describe, expect, it } from 'vitest';
import { ApiClient, setApiClient } from '../src/core/api';
import { eventKey, journalStream, scopesFor } from '../src/core/journalStream';
import { applyLiveMessage, objectStates, resetLive, serviceStates } from '../src/core/live';
import { familyOf, objectState } from '../src/ui/states';
import { FakeServer, settle } from './helpers';

const env = (payload: unknown) => ({ schema: 'v1', controllerSerial: '7', payload });

describe('the live state of the combined stream', () => {
  afterEach(() => resetLive());

  it('keeps the last state of each object and service, and forgets a cleared service', () => {
    applyLiveMessage({ event: 'access-object-state', data: JSON.stringify({ topic: 'FEMO/state/7/access_obj/3', env: env({ status: 'granted', doorState: 'unlock_active' }) }) });
    applyLiveMessage({ event: 'access-object-state', data: JSON.stringify({ topic: 'FEMO/state/7/access_obj/3', env: env({ status: 'idle', doorState: 'idle', doorClosed: true }) }) });
    applyLiveMessage({ event: 'service-state', data: JSON.stringify({ topic: 'FEMO/state/7/service/svc_osdp_1', env: env({ actualState: 'running', health: 'ok' }) }) });
    expect(objectStates.value.get(3)?.value).toMatchObject({ accessObjectId: 3, doorState: 'idle', doorClosed: true });
    expect(serviceStates.value.get('svc_osdp_1')?.value.actualState).toBe('running');
    applyLiveMessage({ event: 'service-state', data: JSON.stringify({ tombstone: true, topic: 'FEMO/state/7/service/svc_osdp_1' }) });
    expect(serviceStates.value.has('svc_osdp_1')).toBe(false);
  });

  it('drops an object whose retained state was cleared, and ignores what it cannot read', () => {
    applyLiveMessage({ event: 'access-object-state', data: JSON.stringify({ topic: 'FEMO/state/7/access_obj/4', env: env({ status: 'idle' }) }) });
    applyLiveMessage({ event: 'access-object-state', data: JSON.stringify({ topic: 'FEMO/state/7/access_obj/4', env: null }) });
    applyLiveMessage({ event: 'access-object-state', data: 'not json' });
    applyLiveMessage({ event: 'line-state', data: JSON.stringify({ topic: 'FEMO/state/7/line/effective/x', env: env({}) }) });
    expect(objectStates.value.has(4)).toBe(false);
  });
});

describe('what an access object reads as', () => {
  const door = (st: Record<string, unknown>, offline = false) => objectState('door', { accessObjectId: 1, ...st }, offline).key;
  it.each([
    [{ doorState: 'idle', doorClosed: true }, false, 'closed'],
    [{ doorState: 'unlock_active', status: 'granted' }, false, 'unlocked'],
    [{ doorState: 'door_open', doorClosed: false }, false, 'open'],
    [{ doorState: 'door_held_open', doorHeldWarning: true }, false, 'heldTooLong'],
    [{ doorState: 'breach', breachActive: true, breachReason: 'door_open_without_session' }, false, 'forced'],
    [{ status: 'blocked', sessionType: 'door_blocked', doorState: 'idle' }, false, 'blocked'],
    [{ status: 'active', sessionType: 'door_hold_open', doorState: 'idle' }, false, 'holdOpen'],
    // A forced door under a block is still reported as forced; a dead reader hides everything.
    [{ sessionType: 'door_blocked', breachActive: true, breachReason: 'door_open_without_session' }, false, 'forced'],
    [{ doorState: 'idle', doorClosed: true }, true, 'offline'],
  ])('%j (offline %s) → %s', (st, off, want) => {
    expect(door(st, off)).toBe(want);
  });

  it('knows the family from the type capabilities, else the type code', () => {
    expect([familyOf('door_2way'), familyOf('x', 'cabinet'), familyOf('turnstile'), familyOf('sensor')]).toEqual(['door', 'cabinet', 'turnstile', 'other']);
    expect(objectState('cabinet', { accessObjectId: 2, cabinetState: 'session_active' }, false).key).toBe('inUse');
  });
});

describe('the journal stream', () => {
  afterEach(() => setApiClient(new ApiClient()));

  it.each([
    [['journal.events.read'], undefined],
    [['access.config.read'], ['access', 'audit:access_objects']],
    [['equipment.devices.read', 'security.audit.read'], ['tech:equipment', 'audit:equipment', 'tech:platform', 'audit:platform']],
    [[], []],
  ])('rights %j follow scopes %j', (rights, want) => {
    expect(scopesFor(rights)).toEqual(want);
  });

  it('identifies stored events by id and live-only records by their key', () => {
    expect(eventKey({ eventId: 12 })).toBe('e12');
    expect(eventKey({ eventId: 0, liveKey: 'live:3:99:card_read' })).toBe('llive:3:99:card_read');
    expect(eventKey({ eventId: 0 })).toBeUndefined();
  });

  it('names its scopes and resumes from the last event it delivered', async () => {
    const queried: string[] = [];
    setApiClient(
      new ApiClient(async (url) => {
        queried.push(url);
        return new Response(JSON.stringify({ items: [{ eventId: 3, tsMs: 300, summary: 'c', typeCode: 'access.granted' }, { eventId: 2, tsMs: 200, summary: 'b', typeCode: 'access.granted' }], totalCount: 2 }), { status: 200 });
      }),
    );
    const server = new FakeServer();
    const s = journalStream({ rights: ['access.config.read', 'equipment.devices.read'], fetch: server.fetch });
    const got: number[] = [];
    s.on('message', (m) => got.push(JSON.parse(m.data).eventId));
    s.start();
    await settle();
    expect(server.last().url).toContain('scope=access');
    expect(server.last().url).toContain('includeLiveOnlyEquipment=true');
    server.last().send(`data: ${JSON.stringify({ eventId: 2, tsMs: 200, summary: 'b', typeCode: 'access.granted' })}\n\n`);
    await settle();
    server.last().end();
    await settle();
    await new Promise((ok) => setTimeout(ok, 1100));
    await settle();
    expect(queried[0]).toContain('fromTsMs=200');
    expect(queried[0]).toContain('scope=access');
    expect(got).toEqual([2, 3]);
    s.stop();
  });
});
