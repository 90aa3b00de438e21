// The long maintenance operations of a line and a device, followed as jobs: the bus scan and the
// baud repair (the OSDP service's instance events), the firmware write (its device events), the
// address change (its answer), the firmware upload (the bytes sent). Each job keeps the combined
// stream open while it runs, so it goes on when the operator leaves the page; the pages read the
// state of each line's scan and repair and each device's write from the signals here.
//
// The state of an operation is folded from its events by the pure `*Step` functions, which the
// unit tests drive with the events as the service sends them.
import { signal } from '@preact/signals';
import { isApiError } from '../../core/api';
import * as maint from '../../core/endpoints/maintenance';
import { formatSize } from '../../core/format';
import { t, tOr } from '../../core/i18n';
import { pause, startJob, type Job } from '../../core/jobs';
import { serviceReasonWords } from '../../core/serviceReasons';
import { acquireLive, liveStream, onDeviceEvent, onHwChange, type Envelope, type HwChange } from '../../core/live';
import { href } from '../../core/router';
import { upload } from '../../core/upload';

/** An instance event of the OSDP service as the combined stream relays it. */
export interface InstanceEvent {
  /** The instance that sent it (the last part of its topic). */
  instance: string;
  eventType: string;
  data: Record<string, unknown>;
}

export function instanceEventOf(c: HwChange): InstanceEvent | null {
  if (c.kind !== 'osdp_event') return null;
  const p = (c.env?.payload ?? null) as { eventType?: unknown; data?: unknown } | null;
  if (!p || typeof p.eventType !== 'string') return null;
  const topic = c.topic ?? '';
  return {
    instance: topic.slice(topic.lastIndexOf('/') + 1),
    eventType: p.eventType,
    data: p.data && typeof p.data === 'object' ? (p.data as Record<string, unknown>) : {},
  };
}

const num = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
const str = (v: unknown): string => (typeof v === 'string' ? v : '');

// ---- Bus scan ----------------------------------------------------------------------------------

export interface DetectedDevice {
  osdpAddr: number;
  baudrate?: number;
  discoveryVia?: string;
  serialNumber?: number;
  passport?: { vendorCode?: number; model?: number; version?: number; serialNumber?: number; fwVersion?: number };
}

export interface ScanProgress {
  phase: string;
  baudrate?: number;
  addr?: number;
  checked?: number;
  found?: number;
  total?: number;
  baudIndex?: number;
  baudTotal?: number;
  message?: string;
}

export type OpPhase = 'requested' | 'running' | 'done' | 'failed' | 'cancelled' | 'busy';

export interface ScanState {
  lineNo: number;
  mode: string;
  phase: OpPhase;
  progress?: ScanProgress;
  found: DetectedDevice[];
  /** The number of devices the service reports at the end. */
  detected?: number;
  error?: string;
  busyKind?: string;
  startedAt: number;
}

export function newScan(lineNo: number, mode: string, now = Date.now()): ScanState {
  return { lineNo, mode, phase: 'requested', found: [], startedAt: now };
}

/** The scan after one instance event; events of other lines and kinds leave it as it is. */
export function scanStep(s: ScanState, e: InstanceEvent): ScanState {
  if (!e.eventType.startsWith('discover_') || num(e.data.lineNo) !== s.lineNo) return s;
  const d = e.data;
  switch (e.eventType) {
    case 'discover_started':
      return { ...s, phase: 'running' };
    case 'discover_progress':
      return {
        ...s,
        phase: s.phase === 'requested' ? 'running' : s.phase,
        progress: {
          phase: str(d.phase),
          baudrate: num(d.baudrate),
          addr: num(d.addr),
          checked: num(d.checked),
          found: num(d.found),
          total: num(d.total),
          baudIndex: num(d.baudIndex),
          baudTotal: num(d.baudTotal),
          message: str(d.message),
        },
      };
    case 'discover_detected': {
      const dev = d.device as DetectedDevice | undefined;
      if (!dev || typeof dev.osdpAddr !== 'number') return s;
      const found = s.found.filter((x) => x.osdpAddr !== dev.osdpAddr);
      return { ...s, found: [...found, dev].sort((a, b) => a.osdpAddr - b.osdpAddr) };
    }
    case 'discover_done':
      return { ...s, phase: 'done', detected: num(d.detected) ?? s.found.length };
    case 'discover_failed':
      return { ...s, phase: 'failed', error: str(d.error) };
    case 'discover_cancelled':
      return { ...s, phase: 'cancelled' };
    case 'discover_busy':
      return { ...s, phase: 'busy', busyKind: str(d.busyKind) };
    default:
      return s;
  }
}

// ---- Baud repair -------------------------------------------------------------------------------

export interface FixBaudState {
  lineNo: number;
  phase: OpPhase;
  /** The last progress phase ("probing", "comset_sent", …) and its members. */
  step?: Record<string, unknown>;
  targetBaud?: number;
  candidates?: number;
  /** The counters of the end report. */
  summary?: Record<string, unknown>;
  failures?: { deviceId?: number; osdpAddr?: number; phase?: string; error?: string }[];
  error?: string;
  startedAt: number;
}

export function newFixBaud(lineNo: number, now = Date.now()): FixBaudState {
  return { lineNo, phase: 'requested', startedAt: now };
}

export function fixBaudStep(s: FixBaudState, e: InstanceEvent): FixBaudState {
  if (!e.eventType.startsWith('fix_baud_') || num(e.data.lineNo) !== s.lineNo) return s;
  const d = e.data;
  switch (e.eventType) {
    case 'fix_baud_started':
      return { ...s, phase: 'running', targetBaud: num(d.targetBaud), candidates: num(d.candidates) };
    case 'fix_baud_progress':
      return { ...s, phase: s.phase === 'requested' ? 'running' : s.phase, step: d };
    case 'fix_baud_done':
      return {
        ...s,
        phase: 'done',
        summary: d,
        targetBaud: num(d.targetBaud) ?? s.targetBaud,
        candidates: num(d.candidates) ?? s.candidates,
        failures: Array.isArray(d.failures) ? (d.failures as FixBaudState['failures']) : [],
      };
    case 'fix_baud_cancelled':
      return { ...s, phase: 'cancelled' };
    case 'fix_baud_busy':
      return { ...s, phase: 'busy', error: str(d.busyKind) };
    case 'fix_baud_failed':
    case 'fix_baud_unsupported':
      return { ...s, phase: 'failed', error: str(d.error) };
    case 'fix_baud_blocked':
      return { ...s, phase: 'failed', error: str(d.reason) };
    default:
      return s;
  }
}

// ---- Firmware write ----------------------------------------------------------------------------

export interface FirmwareWriteState {
  deviceId: number;
  name?: string;
  traceId?: string;
  phase: OpPhase;
  stage?: string;
  percent?: number;
  offset?: number;
  size?: number;
  /** The result's members (status, firmwareVersion, previousFwVersion, verify, cancelStage, …). */
  result?: Record<string, unknown>;
  error?: string;
  startedAt: number;
}

/** The device event of a firmware write, as the OSDP service publishes it. */
interface DeviceEventPayload {
  deviceId?: number;
  eventType?: string;
  data?: Record<string, unknown>;
}

/**
 * The write after one device event. Events of another device, of another write (another trace
 * id, once this write's is known) and of other kinds leave it as it is.
 */
export function firmwareStep(s: FirmwareWriteState, env: Envelope): FirmwareWriteState {
  const p = (env.payload ?? {}) as DeviceEventPayload;
  if (p.deviceId !== s.deviceId) return s;
  const d = p.data ?? {};
  if (s.traceId && str(d.traceId) && str(d.traceId) !== s.traceId) return s;
  if (p.eventType === 'firmware_write_progress') {
    return {
      ...s,
      phase: s.phase === 'requested' ? 'running' : s.phase,
      stage: str(d.stage),
      percent: num(d.percent),
      offset: num(d.offset) ?? s.offset,
      size: num(d.size) ?? s.size,
      name: str(d.name) || s.name,
    };
  }
  if (p.eventType === 'firmware_write_result') {
    const status = str(d.status);
    return {
      ...s,
      phase: status === 'ok' ? 'done' : status === 'cancelled' ? 'cancelled' : 'failed',
      stage: str(d.stage) || s.stage,
      result: d,
      error: str(d.error) || undefined,
    };
  }
  return s;
}

/** The operator's words for the verdict of a finished write. */
export function firmwareVerdict(s: FirmwareWriteState): string {
  const r = s.result ?? {};
  if (s.phase === 'cancelled') return t('fw.cancelledAt', { stage: tOr(`fw.stage.${str(r.cancelStage)}`, str(r.cancelStage)) });
  if (s.phase === 'failed') return t('fw.failedAt', { stage: tOr(`fw.stage.${s.stage ?? ''}`, s.stage ?? ''), error: s.error ?? '' });
  const verify = str(r.verify);
  return t('fw.doneVerdict', {
    from: str(r.previousFwVersion) || t('format.none'),
    to: str(r.firmwareVersion) || t('format.none'),
    verify: tOr(`fw.verify.${verify}`, verify),
  });
}

// ---- The state the pages show ------------------------------------------------------------------

export const scans = signal<ReadonlyMap<number, ScanState>>(new Map());
export const fixBauds = signal<ReadonlyMap<number, FixBaudState>>(new Map());
export const firmwareWrites = signal<ReadonlyMap<number, FirmwareWriteState>>(new Map());

function put<K, V>(m: ReadonlyMap<K, V>, k: K, v: V): Map<K, V> {
  const next = new Map(m);
  next.set(k, v);
  return next;
}

/** Waits until the combined stream is open (events sent before it would be lost). */
async function streamOpen(signal: AbortSignal): Promise<void> {
  for (let i = 0; i < 50 && liveStream().state.value !== 'open'; i++) await pause(100, signal);
}

/**
 * Follows an operation through the events `subscribe` delivers: `step` folds each into the state
 * (published with `publish`), `finished` says when it has ended. Fails when nothing is heard for
 * `silenceMs`, or when `signal` aborts.
 */
function follow<S, E>(o: {
  initial: S;
  subscribe: (l: (e: E) => void) => () => void;
  step: (s: S, e: E) => S;
  publish: (s: S) => void;
  finished: (s: S) => boolean;
  silenceMs: number;
  silenceText: string;
  signal: AbortSignal;
}): { done: Promise<S>; current: () => S; update: (f: (s: S) => S) => void } {
  let state = o.initial;
  let resolveDone: (s: S) => void = () => {};
  let rejectDone: (e: unknown) => void = () => {};
  const done = new Promise<S>((ok, fail) => {
    resolveDone = ok;
    rejectDone = fail;
  });
  let timer: ReturnType<typeof setTimeout> | undefined;
  const arm = () => {
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => finish(new Error(o.silenceText)), o.silenceMs);
  };
  let unsubscribe = () => {};
  let closed = false;
  const finish = (err?: unknown) => {
    if (closed) return;
    closed = true;
    if (timer) clearTimeout(timer);
    unsubscribe();
    if (err) rejectDone(err);
    else resolveDone(state);
  };
  const update = (f: (s: S) => S) => {
    if (closed) return;
    const next = f(state);
    if (next === state) return;
    state = next;
    o.publish(state);
    arm();
    if (o.finished(state)) finish();
  };
  unsubscribe = o.subscribe((e) => update((s) => o.step(s, e)));
  o.signal.addEventListener('abort', () => finish(new DOMException('aborted', 'AbortError')));
  o.publish(state);
  arm();
  return { done, current: () => state, update };
}

const ended = (s: { phase: OpPhase }) => s.phase !== 'requested' && s.phase !== 'running';

function instanceEvents(l: (e: InstanceEvent) => void): () => void {
  return onHwChange((c) => {
    const e = instanceEventOf(c);
    if (e) l(e);
  });
}

/** A refused command ends the operation with the server's words. */
function refused<S extends { phase: OpPhase; error?: string }>(s: S, e: unknown): S {
  return { ...s, phase: 'failed', error: isApiError(e) ? e.serverMessage : String(e) };
}

export function startScan(serial: string, lineNo: number, body: maint.DiscoverBody): Promise<Job> {
  return startJob({
    kind: 'maint.scan',
    title: t('maint.scanJob', { line: lineNo }),
    link: href('maintenance', {}, { line: String(lineNo) }),
    run: async (progress, signal) => {
      const release = acquireLive();
      try {
        await streamOpen(signal);
        const op = follow<ScanState, InstanceEvent>({
          initial: newScan(lineNo, body.mode),
          subscribe: instanceEvents,
          step: (s, e) => {
            const next = scanStep(s, e);
            if (next.progress && next.progress !== s.progress) progress({ done: next.progress.checked ?? 0, total: next.progress.total, unit: 'steps' });
            return next;
          },
          publish: (s) => (scans.value = put(scans.value, lineNo, s)),
          finished: ended,
          silenceMs: 60_000,
          silenceText: t('maint.silent'),
          signal,
        });
        try {
          await maint.discoverLine({ params: { controllerSerial: serial, lineNo }, body });
        } catch (e) {
          op.update((s) => refused(s, e));
        }
        const s = await op.done;
        return { ok: s.phase === 'done', text: scanOutcome(s) };
      } finally {
        release();
      }
    },
  });
}

export function scanOutcome(s: ScanState): string {
  switch (s.phase) {
    case 'done':
      return t('maint.scanDone', { n: s.detected ?? s.found.length });
    case 'cancelled':
      return t('maint.scanCancelled', { n: s.found.length });
    case 'busy':
      return t('maint.busy', { kind: tOr(`maint.op.${s.busyKind ?? ''}`, s.busyKind ?? '') });
    case 'failed':
      return t('maint.failed', { error: serviceReasonWords(s.error ?? '') ?? s.error ?? '' });
    default:
      return t('maint.running');
  }
}

export function startFixBaud(serial: string, lineNo: number, instanceLineNo: number, probes: number[]): Promise<Job> {
  return startJob({
    kind: 'maint.fixBaud',
    title: t('maint.fixJob', { line: lineNo }),
    link: href('maintenance', {}, { line: String(lineNo) }),
    run: async (_progress, signal) => {
      const release = acquireLive();
      try {
        await streamOpen(signal);
        const op = follow<FixBaudState, InstanceEvent>({
          initial: newFixBaud(lineNo),
          subscribe: instanceEvents,
          step: fixBaudStep,
          publish: (s) => (fixBauds.value = put(fixBauds.value, lineNo, s)),
          finished: ended,
          silenceMs: 60_000,
          silenceText: t('maint.silent'),
          signal,
        });
        try {
          await maint.fixBaud({ params: { controllerSerial: serial, lineNo }, body: { instanceLineNo, probeBaudrates: probes, mode: 'start' } });
        } catch (e) {
          op.update((s) => refused(s, e));
        }
        const s = await op.done;
        return { ok: s.phase === 'done', text: fixBaudOutcome(s) };
      } finally {
        release();
      }
    },
  });
}

export function fixBaudOutcome(s: FixBaudState): string {
  switch (s.phase) {
    case 'done': {
      const sum = s.summary ?? {};
      return t('maint.fixDone', {
        candidates: num(sum.candidates) ?? 0,
        confirmed: num(sum.comsetConfirmed) ?? 0,
        verified: num(sum.verifiedOnline) ?? 0,
        failed: s.failures?.length ?? 0,
      });
    }
    case 'cancelled':
      return t('maint.fixCancelled');
    case 'busy':
      return t('maint.busy', { kind: tOr(`maint.op.${s.error ?? ''}`, s.error ?? '') });
    case 'failed':
      return t('maint.failed', { error: serviceReasonWords(s.error ?? '') ?? s.error ?? '' });
    default:
      return t('maint.running');
  }
}

export function startFirmwareWrite(deviceId: number, label: string): Promise<Job> {
  return startJob({
    kind: 'maint.firmware',
    title: t('fw.writeJob', { device: label }),
    link: href('maintenance.firmware', {}, { device: String(deviceId) }),
    run: async (progress, signal) => {
      const release = acquireLive();
      try {
        await streamOpen(signal);
        // The write's events may come before its answer: they are taken as long as they carry no
        // other trace id than the answer's.
        const op = follow<FirmwareWriteState, Envelope>({
          initial: { deviceId, phase: 'requested', startedAt: Date.now() },
          subscribe: onDeviceEvent,
          step: (s, e) => {
            const next = firmwareStep(s, e);
            if (next.percent !== s.percent && next.percent !== undefined) progress({ done: next.percent, unit: 'percent' });
            return next;
          },
          publish: (s) => (firmwareWrites.value = put(firmwareWrites.value, deviceId, s)),
          finished: ended,
          silenceMs: 120_000,
          silenceText: t('fw.silent'),
          signal,
        });
        try {
          const a = await maint.writeFirmware({ body: { deviceId } });
          op.update((s) => ({ ...s, traceId: a.traceId, name: s.name ?? a.firmware?.name }));
        } catch (e) {
          op.update((s) => refused(s, e));
        }
        const s = await op.done;
        return { ok: s.phase === 'done', text: s.phase === 'failed' && !s.stage ? t('maint.failed', { error: s.error ?? '' }) : firmwareVerdict(s) };
      } finally {
        release();
      }
    },
  });
}

export function startFirmwareUpload(file: File, name: string, onStored: (r: maint.FirmwareUploaded) => void): Promise<Job> {
  return startJob({
    kind: 'maint.upload',
    title: t('fw.uploadJob', { name: name || file.name }),
    link: href('maintenance.firmware'),
    run: async (progress, signal) => {
      const url = maint.uploadFirmware.url({ query: name ? { name } : undefined });
      const r = await upload<maint.FirmwareUploaded>(url, {
        fields: { file: { blob: file, name: file.name } },
        onProgress: (p) => progress({ done: p.sent, total: p.total || file.size, unit: 'bytes' }),
        signal,
      });
      onStored(r);
      const evicted = (r.evicted ?? []).join(', ');
      return { ok: true, text: t('fw.storedAs', { name: r.item.name, size: formatSize(r.item.size) }) + (evicted ? ` ${t('fw.evicted', { names: evicted })}` : '') };
    },
  });
}

export function startAddressChange(deviceId: number, label: string, lineNo: number, osdpAddr: number): Promise<Job> {
  return startJob({
    kind: 'maint.address',
    title: t('maint.addressJob', { device: label, addr: osdpAddr }),
    link: href('maintenance', {}, { line: String(lineNo) }),
    run: async () => {
      const r = await maint.changeAddress({ params: { deviceId }, body: { lineNo, osdpAddr } });
      return { ok: true, text: t('maint.addressDone', { from: r.oldAddress, to: r.newAddress }) };
    },
  });
}
