// The installation and upkeep pages' own logic: how the OSDP service's events fold into the state
// of a scan, a baud repair and a firmware write; keys that never reach the page; the wait for the
// back end after a restore and what a restore replaces; the services' history; the image the
// server writes into a device; the adapters' results.
import { describe, expect, it } from 'vitest';
import { keyLabel, flatten } from '../src/pages/equipment/shared';
import { refLabel } from '../src/pages/journal/shared';
import { fixStepText } from '../src/pages/maintenance/Maintenance';
import * as eq from '../src/core/endpoints/equipment';
import * as maint from '../src/core/endpoints/maintenance';
import { maskUserInfo } from '../src/core/endpoints/platform';
import { checkAll } from '../src/core/checks';
import { pause } from '../src/core/jobs';
import type { Envelope, HwChange } from '../src/core/live';
import {
  firmwareStep,
  firmwareVerdict,
  fixBaudOutcome,
  fixBaudStep,
  instanceEventOf,
  newFixBaud,
  newScan,
  scanOutcome,
  scanStep,
  type FirmwareWriteState,
  type InstanceEvent,
} from '../src/pages/maintenance/operations';
import { stepResult } from '../src/pages/maintenance/Adapters';
import { replacedBy, waitForRestart } from '../src/pages/system/Backup';
import { recordServiceState } from '../src/pages/system/Services';

const ev = (eventType: string, data: Record<string, unknown>): InstanceEvent => ({ instance: 'i-1', eventType, data });

describe('a bus scan followed through its events', () => {
  it('runs, counts its progress, keeps each device found once by address, and ends with the count', () => {
    const events = [
      ev('discover_started', { lineNo: 1, mode: 'free_scan' }),
      ev('discover_progress', { lineNo: 2, mode: 'free_scan', phase: 'scan', checked: 9 }),
      ev('discover_progress', { lineNo: 1, mode: 'free_scan', phase: 'scan', baudrate: 9600, addr: 3, checked: 4, found: 0, total: 8, baudIndex: 1, baudTotal: 2 }),
      ev('discover_detected', { lineNo: 1, mode: 'free_scan', device: { osdpAddr: 5, serialNumber: 8194 } }),
      ev('discover_detected', { lineNo: 1, mode: 'free_scan', device: { osdpAddr: 2 } }),
      ev('discover_detected', { lineNo: 1, mode: 'free_scan', device: { osdpAddr: 5, serialNumber: 8195 } }),
      ev('fix_baud_done', { lineNo: 1 }),
      ev('discover_done', { lineNo: 1, mode: 'free_scan', detected: 2 }),
    ];
    const s = events.reduce(scanStep, newScan(1, 'free_scan', 0));
    expect(s.phase).toBe('done');
    expect(s.progress).toMatchObject({ checked: 4, total: 8, addr: 3, baudrate: 9600 });
    expect(s.found.map((d) => [d.osdpAddr, d.serialNumber])).toEqual([
      [2, undefined],
      [5, 8195],
    ]);
    expect(scanOutcome(s)).toBe('Сканирование завершено: 2 устройства');
  });

  it.each([
    [ev('discover_failed', { lineNo: 1, error: 'unsupported discovery mode' }), 'failed', 'Не выполнено: unsupported discovery mode'],
    [ev('discover_busy', { lineNo: 1, busyKind: 'fix_baud', busyLineNo: 1 }), 'busy', 'Линия занята: восстановление скорости'],
    [ev('discover_cancelled', { lineNo: 1 }), 'cancelled', 'Сканирование остановлено (найдено до остановки: 0)'],
  ])('ends on %s', (e, phase, text) => {
    const s = scanStep(newScan(1, 'free_scan', 0), e);
    expect(s.phase).toBe(phase);
    expect(scanOutcome(s)).toBe(text);
  });

  it('reads the OSDP service\'s events from the hardware changes of the stream, and nothing else', () => {
    const c: HwChange = { kind: 'osdp_event', topic: 'FEMO/event/7/osdp/i-3', env: { payload: { eventType: 'discover_done', data: { lineNo: 3 } } } };
    expect(instanceEventOf(c)).toEqual({ instance: 'i-3', eventType: 'discover_done', data: { lineNo: 3 } });
    expect(instanceEventOf({ kind: 'data_change', changeType: 'dev_list_change', env: { payload: { eventType: 'x' } } })).toBeNull();
    expect(instanceEventOf({ kind: 'osdp_event', topic: 't', env: { payload: { data: {} } } })).toBeNull();
  });
});

describe('a baud repair followed through its events', () => {
  it('reports the counters and failures of its end', () => {
    const s = [
      ev('fix_baud_started', { lineNo: 1, targetBaud: 9600, candidates: 2 }),
      ev('fix_baud_progress', { lineNo: 1, phase: 'probing', probeBaud: 19200, probeIndex: 1, probeTotal: 1 }),
      ev('fix_baud_done', { lineNo: 1, candidates: 2, comsetConfirmed: 1, verifiedOnline: 1, failures: [{ deviceId: 9, osdpAddr: 4, phase: 'comset_confirm', error: 'timeout' }] }),
    ].reduce(fixBaudStep, newFixBaud(1, 0));
    expect(s.phase).toBe('done');
    expect(s.targetBaud).toBe(9600);
    expect(fixBaudOutcome(s)).toBe('Завершено: без связи было 2, переведено 1, на связи 1, ошибок 1');
  });

  it('ends a refused repair with its reason', () => {
    expect(fixBaudStep(newFixBaud(1, 0), ev('fix_baud_blocked', { lineNo: 1, reason: 'line_split_broadcast_forbidden' }))).toMatchObject({ phase: 'failed', error: 'line_split_broadcast_forbidden' });
    expect(fixBaudStep(newFixBaud(1, 0), ev('fix_baud_unsupported', { lineNo: 1, error: 'controller does not support SetBaudrate' })).phase).toBe('failed');
    expect(fixBaudStep(newFixBaud(1, 0), ev('fix_baud_done', { lineNo: 2 })).phase).toBe('requested');
  });
});

describe('a firmware write followed through its device events', () => {
  const dev = (deviceId: number, eventType: string, data: Record<string, unknown>): Envelope => ({ payload: { deviceId, eventType, data } });
  const start: FirmwareWriteState = { deviceId: 4, phase: 'requested', startedAt: 0 };

  it('takes the events that come before its answer, then only those of its own trace', () => {
    let s = firmwareStep(start, dev(4, 'firmware_write_progress', { stage: 'downloading', percent: 0, traceId: 'fw-write-1', name: 'A14C0D_1_1_fw2.5.7.bin' }));
    expect(s).toMatchObject({ phase: 'running', stage: 'downloading', name: 'A14C0D_1_1_fw2.5.7.bin' });
    s = { ...s, traceId: 'fw-write-1' };
    s = firmwareStep(s, dev(5, 'firmware_write_progress', { stage: 'activating', percent: 100, traceId: 'fw-write-1' }));
    s = firmwareStep(s, dev(4, 'firmware_write_progress', { stage: 'activating', percent: 100, traceId: 'fw-write-0' }));
    expect(s.stage).toBe('downloading');
    s = firmwareStep(s, dev(4, 'firmware_write_progress', { stage: 'transferring', percent: 40, offset: 400, size: 1000, traceId: 'fw-write-1' }));
    expect(s).toMatchObject({ stage: 'transferring', percent: 40, offset: 400, size: 1000 });
    s = firmwareStep(s, dev(4, 'firmware_write_result', { stage: 'done', status: 'ok', previousFwVersion: '1.0.0', firmwareVersion: '2.5.7', verify: 'verified', traceId: 'fw-write-1' }));
    expect(s.phase).toBe('done');
    expect(firmwareVerdict(s)).toBe('Записано: 1.0.0 → 2.5.7; новая версия подтверждена');
  });

  it.each([
    [{ stage: 'cancelled', status: 'cancelled', cancelStage: 'transferring' }, 'cancelled', 'Запись остановлена на этапе «передача в устройство»; прошивка не активирована'],
    [{ stage: 'verifying', status: 'error', error: 'sha256 mismatch: got a expected b' }, 'failed', 'Ошибка на этапе «проверка файла»: sha256 mismatch: got a expected b'],
    [{ stage: 'done', status: 'ok', firmwareVersion: '2.5.7', verify: 'some_new_verdict' }, 'done', 'Записано: — → 2.5.7; some_new_verdict'],
  ])('gives the verdict of %o', (data, phase, text) => {
    const s = firmwareStep(start, dev(4, 'firmware_write_result', data));
    expect(s.phase).toBe(phase);
    expect(firmwareVerdict(s)).toBe(text);
  });

  it('writes the image of the device\'s version, else the first of its vendor and model, as the server does', () => {
    const items: maint.FirmwareEntry[] = [
      { name: 'A14C0D_1_1_fw1.0.0.bin', vendorCode: 0xa14c0d, model: 1, deviceVersion: 1 },
      { name: 'A14C0D_1_2_fw1.0.0.bin', vendorCode: 0xa14c0d, model: 1, deviceVersion: 2 },
      { name: 'A14C0D_7_1_fw1.0.0.bin', vendorCode: 0xa14c0d, model: 7, deviceVersion: 1 },
    ];
    expect(maint.fitting(items, { pidVendorCode: 0xa14c0d, pidModel: 1, pidVersion: 2 })?.name).toBe('A14C0D_1_2_fw1.0.0.bin');
    expect(maint.fitting(items, { pidVendorCode: 0xa14c0d, pidModel: 1, pidVersion: 9 })?.name).toBe('A14C0D_1_1_fw1.0.0.bin');
    expect(maint.fitting(items, { pidVendorCode: 0xa14c0d, pidModel: undefined, pidVersion: 1 })).toBeUndefined();
    expect(maint.fitting(items, { pidVendorCode: 5, pidModel: 1, pidVersion: 1 })).toBeUndefined();
  });
});

describe('keys and passwords that never reach the page', () => {
  it('shows every key member of a device or template only as set or not set', () => {
    const props = {
      secureChannel: { mode: 'enforcedScbk', confirmedScbk: '00112233445566778899AABBCCDDEEFF', pendingScbk: '', lastKeysetStatus: 'ok' },
      encryptionKey: '********',
      dalvJuv: { readerProfile: { rules: [{ storage: { keyHex: 'FFEEDDCCBBAA' } }, { storage: { keyHex: null } }] } },
    };
    const rows = Object.fromEntries(flatten(props));
    expect(rows).toEqual({
      'secureChannel.mode': 'enforcedScbk',
      'secureChannel.confirmedScbk': 'ключ задан',
      'secureChannel.pendingScbk': 'ключ не задан',
      'secureChannel.lastKeysetStatus': 'ok',
      encryptionKey: 'ключ задан',
      'dalvJuv.readerProfile.rules[0].storage.keyHex': 'ключ задан',
      'dalvJuv.readerProfile.rules[1].storage.keyHex': 'ключ не задан',
    });
    expect(JSON.stringify(flatten(props))).not.toMatch(/0011|FFEE|\*\*\*/);
    expect(eq.isKeyMember('KeyHex')).toBe(true);
  });

  it.each([
    ['http://viewer:pass@192.0.2.10:8080', 'http://***@192.0.2.10:8080'],
    ['https://token@cams.example/api', 'https://***@cams.example/api'],
    ['http://***@192.0.2.10:8080', 'http://***@192.0.2.10:8080'],
    ['http://192.0.2.10:8080/a@b', 'http://192.0.2.10:8080/a@b'],
  ])('masks the user information of %s', (url, shown) => {
    expect(maskUserInfo(url)).toBe(shown);
  });
});

describe('a restore', () => {
  it.each([
    [{ name: 'a.vlxbackup', includeEvents: true, includeSecrets: true }, 5, 0],
    [{ name: 'a.vlxbackup', includeEvents: false, includeSecrets: false }, 3, 2],
    [{ name: 'a.vlxbackup', includeEvents: true, includeSecrets: false }, 4, 1],
  ])('of %o names what it replaces and what it keeps', (f, replaced, kept) => {
    const r = replacedBy(f);
    expect(r.replaced).toHaveLength(replaced);
    expect(r.kept).toHaveLength(kept);
    expect(r.replaced).toContain('учётные записи операторов и роли');
    expect(r.replaced.includes('журнал событий')).toBe(f.includeEvents);
  });

  const probe = (answers: boolean[]) => {
    let i = 0;
    return async (_signal?: AbortSignal) => answers[Math.min(i++, answers.length - 1)]!;
  };

  it('waits for the back end to go away and to answer again', async () => {
    let downs = 0;
    const p = probe([true, true, false, false, false, true, true]);
    let asked = 0;
    await waitForRestart(async (s) => (asked++, p(s)), new AbortController().signal, () => downs++, 5_000, 1);
    expect(downs).toBe(1);
    expect(asked).toBe(6);
  });

  it('gives up on a back end that does not come back', async () => {
    await expect(waitForRestart(probe([false]), new AbortController().signal, () => {}, 30, 1)).rejects.toThrow('Сервер не вернулся');
  });
});

describe('a job\'s pauses', () => {
  it('leave no listener behind on the job\'s signal, and end at its abort', async () => {
    const abort = new AbortController();
    let added = 0;
    let removed = 0;
    const add = abort.signal.addEventListener.bind(abort.signal);
    const remove = abort.signal.removeEventListener.bind(abort.signal);
    abort.signal.addEventListener = ((...a: Parameters<typeof add>) => (added++, add(...a))) as typeof add;
    abort.signal.removeEventListener = ((...a: Parameters<typeof remove>) => (removed++, remove(...a))) as typeof remove;
    for (let i = 0; i < 20; i++) await pause(1, abort.signal);
    expect(added - removed).toBe(0);
    const last = pause(10_000, abort.signal);
    abort.abort();
    await expect(last).rejects.toThrow('aborted');
    await expect(pause(1, abort.signal)).rejects.toThrow('aborted');
  });
});

describe('the services page', () => {
  it('keeps the states a service passed through, each change once', () => {
    let h: ReturnType<typeof recordServiceState> = new Map();
    const running = { serviceId: 'svc_osdp:1', actualState: 'running', health: 'ok', reason: 'started' };
    h = recordServiceState(h, 'svc_osdp:1', running, 1);
    h = recordServiceState(h, 'svc_osdp:1', running, 2);
    h = recordServiceState(h, 'svc_osdp:1', { ...running, actualState: 'stopped', health: 'degraded', reason: 'manual_restart' }, 3);
    h = recordServiceState(h, 'svc_osdp:1', running, 4);
    expect(h.get('svc_osdp:1')!.map((x) => [x.at, x.key])).toEqual([
      [1, 'running'],
      [3, 'down'],
      [4, 'running'],
    ]);
    for (let i = 0; i < 10; i++) h = recordServiceState(h, 'svc_osdp:1', { ...running, reason: `r${i}` }, 10 + i, 6);
    expect(h.get('svc_osdp:1')).toHaveLength(6);
  });
});

describe('adapter discovery', () => {
  it('says where an adopted adapter answers, and the service\'s words', () => {
    expect(stepResult('adopt', { status: 'completed', message: 'configured', candidate: { ip: '192.0.2.72', tcpPort: 4001 } })).toEqual({
      step: 'adopt',
      ok: true,
      status: 'completed',
      text: 'configured',
      answersAt: '192.0.2.72:4001',
    });
    expect(stepResult('check', { status: 'error', error: 'no reply' })).toMatchObject({ ok: false, text: 'no reply', answersAt: undefined });
  });

  it('checks the addresses and ports of an adoption as the API bounds them', () => {
    expect(checkAll({ staticIp: '192.0.2.300', mask: '255.255.255.0', tcpPort: '70000' }, maint.ADOPT_RULES)).toEqual({
      staticIp: 'Нужен адрес IPv4',
      tcpPort: 'Не больше 65535',
    });
  });
});

describe('texts in words, not codes', () => {
  it('names device capabilities in the catalogue\'s words', () => {
    expect(keyLabel('AudibleControl.complianceLevel')).toBe('Звуковой сигнал: уровень поддержки');
    expect(keyLabel('readersCount')).toBe('Число считывателей');
  });

  it('leaves out of a baud repair\'s step what is not known yet', () => {
    expect(fixStepText({ phase: 'probing' })).toBe('проверка скорости');
    expect(fixStepText({ phase: 'probing', probeBaud: 9600, deviceId: '' })).toBe('проверка скорости, скорость 9600');
    expect(fixStepText({ phase: 'comset_sent', probeBaud: 19200, deviceId: 4 })).toBe('команда смены скорости отправлена, скорость 19200, устройство №4');
    expect(fixStepText({ phase: 'not_a_phase' })).toBe('выполняется');
  });

  it('names services and their instances among an event\'s participants', () => {
    expect(refLabel({ role: 'service', type: 'service', id: 'svc_back', label: 'svc_back' })).toBe('Сервер');
    expect(refLabel({ role: 'service', type: 'service', id: 'svc_behavior:1', label: 'svc_behavior:1' })).toBe('Логика объектов доступа, экземпляр 1');
    expect(refLabel({ role: 'osdp_instance', type: 'osdp_instance', id: 'i-1', label: 'i-1' })).toBe('Служба OSDP, экземпляр 1');
    expect(refLabel({ role: 'behavior_instance', type: 'behavior_instance', id: '1', label: '1' })).toBe('Логика объектов доступа, экземпляр 1');
    expect(refLabel({ role: 'device', type: 'device', id: '5', label: 'устройство №5' })).toBe('устройство №5');
    expect(refLabel({ role: 'line', type: 'line', id: '2' })).toBe('Линия 2');
  });
});
