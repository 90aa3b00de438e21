// The header's count of unacknowledged alarms: what an event of the journal's stream means for
// it, and the count kept as alarms arrive before the list is read again.
import { describe, expect, it } from 'vitest';
import { alarmChange, alarmCount, alarmsNewest, takeAlarm } from '../src/core/alarms';
import type { JournalEvent } from '../src/core/endpoints/journal';

const ev = (x: Partial<JournalEvent>): JournalEvent => ({
  eventId: 1,
  tsMs: 1000,
  controllerSerial: 'S',
  category: 'access',
  domain: 'access_objects',
  typeCode: 'access.breach_started',
  severity: 'critical',
  result: 'observed',
  summary: 'Зафиксировано нарушение доступа',
  ...x,
});

describe('alarms', () => {
  it.each([
    ['an alarm', ev({ alarmRelevant: true }), 'alarm'],
    ['an acknowledgement', ev({ typeCode: 'alarm.acknowledged', alarmRelevant: false }), 'ack'],
    ['an ordinary event', ev({ alarmRelevant: false, typeCode: 'access.granted' }), undefined],
    ['a live-only record', ev({ eventId: 0, alarmRelevant: true }), undefined],
  ])('%s', (_n, e, want) => {
    expect(alarmChange(e)).toBe(want);
  });

  it('counts an arriving alarm at once, once, newest first', () => {
    alarmCount.value = 2;
    alarmsNewest.value = [ev({ eventId: 5, tsMs: 500 })];
    expect(takeAlarm(ev({ eventId: 7, tsMs: 700 }))).toBe(true);
    expect(takeAlarm(ev({ eventId: 7, tsMs: 700 }))).toBe(false);
    expect(alarmCount.value).toBe(3);
    expect(alarmsNewest.value.map((e) => e.eventId)).toEqual([7, 5]);
  });
});
