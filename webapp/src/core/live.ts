// The installation's live state, from the back end's combined stream (/sse/stream): the retained
// states of devices, lines, access objects and services, the hardware changes, and the
// controller's clock. One connection serves every page: a page calls `useLiveState()` (or
// `acquireLive()`) while it shows live state; the connection closes when no page needs it.
//
// The stream sends each retained state again after every reconnect, so the maps heal by
// themselves; a service whose retained state was cleared arrives as a tombstone and leaves its
// map. The stream needs `equipment.devices.read`; without it the state stays empty and the
// stream's state says "forbidden".
import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { sessionExpired } from './session';
import { LiveStream, type SseMessage } from './stream';

export const LIVE_RIGHT = 'equipment.devices.read';

/** An MQTT envelope as the field programs send it. */
export interface Envelope<P = Record<string, unknown>> {
  schema?: string;
  ts?: string;
  controllerSerial?: string;
  source?: string;
  payload?: P;
}

export interface DeviceState {
  deviceId: number;
  lineNo?: number;
  comm?: string;
  status?: string;
  lastSeenTs?: string;
  details?: { inputs?: Record<string, boolean>; outputs?: Record<string, boolean>; tamper?: boolean; powerFailure?: boolean };
}

export interface LineState {
  lineNo: number;
  comm?: string;
  mode?: string;
  errors?: number;
  service?: { status?: string; lastSeenTs?: string };
  display?: { serviceState?: string; serviceLabel?: string };
}

export interface AccessObjectState {
  accessObjectId: number;
  status?: string;
  sessionId?: string | null;
  layer?: string;
  doorState?: string;
  doorClosed?: boolean | null;
  breachActive?: boolean;
  breachReason?: string;
  doorHeldWarning?: boolean;
  mode?: string;
  modeRu?: string;
  sessionType?: string;
  importance?: string;
  modeUntilMs?: number;
  personLabel?: string;
  identifierLabel?: string;
  passLabel?: string;
  cabinetState?: string;
  handleClosed?: boolean | null;
  sides?: { side: string; cabinetState?: string; handleClosed?: boolean | null; doorClosed?: boolean | null; breachActive?: boolean; breachReason?: string; handleWarningActive?: boolean }[];
  turnstileState?: string;
  barrierState?: string;
  [more: string]: unknown;
}

export interface ServiceState {
  serviceId: string;
  serviceType?: string;
  desiredState?: string;
  actualState?: string;
  health?: string;
  restartCount?: number;
  reason?: string;
  startedAt?: string;
  lineNo?: number;
  instanceId?: string;
  lastError?: string;
}

export interface HwChange {
  kind: string;
  changeType?: string;
  topic?: string;
  env?: Envelope | null;
}

export interface Stamped<T> {
  value: T;
  /** When the browser received it (ms). */
  at: number;
  topic: string;
}

export const deviceStates = signal<ReadonlyMap<number, Stamped<DeviceState>>>(new Map());
export const lineStates = signal<ReadonlyMap<number, Stamped<LineState>>>(new Map());
export const objectStates = signal<ReadonlyMap<number, Stamped<AccessObjectState>>>(new Map());
export const serviceStates = signal<ReadonlyMap<string, Stamped<ServiceState>>>(new Map());
/** The controller's clock as the stream last said it, and when (browser ms). */
export const serverClock = signal<{ serverMs: number; at: number } | null>(null);

type Listener<T> = (v: T) => void;
const hwListeners = new Set<Listener<HwChange>>();
const deviceEventListeners = new Set<Listener<Envelope>>();

/** Hardware changes (data changes, device replacements, OSDP instance events) as they arrive. */
export function onHwChange(l: Listener<HwChange>): () => void {
  hwListeners.add(l);
  return () => hwListeners.delete(l);
}

/** Device events (card reads, inputs) exactly as the OSDP service published them. */
export function onDeviceEvent(l: Listener<Envelope>): () => void {
  deviceEventListeners.add(l);
  return () => deviceEventListeners.delete(l);
}

/** The last number of an MQTT topic ("FEMO/state/1/access_obj/7" → 7). */
export function lastNumber(topic: string): number | null {
  const m = /\/(\d+)$/.exec(topic);
  return m ? Number(m[1]) : null;
}

export function lastSegment(topic: string): string {
  return topic.slice(topic.lastIndexOf('/') + 1);
}

function parse(data: string): unknown {
  try {
    return JSON.parse(data);
  } catch {
    return undefined;
  }
}

function put<K, T>(map: ReadonlyMap<K, Stamped<T>>, key: K, value: T | null, topic: string): Map<K, Stamped<T>> {
  const next = new Map(map);
  if (value === null) next.delete(key);
  else next.set(key, { value, at: Date.now(), topic });
  return next;
}

/** Applies one message of the combined stream to the state (exported for tests). */
export function applyLiveMessage(m: SseMessage): void {
  if (m.event === 'time') {
    const ms = Number(m.data);
    if (Number.isFinite(ms)) serverClock.value = { serverMs: ms, at: Date.now() };
    return;
  }
  const v = parse(m.data) as { topic?: string; env?: Envelope | null; tombstone?: boolean } | undefined;
  if (!v || typeof v !== 'object') return;
  const topic = typeof v.topic === 'string' ? v.topic : '';
  const payload = (v.env?.payload ?? null) as Record<string, unknown> | null;
  switch (m.event) {
    case 'device-state': {
      const id = lastNumber(topic);
      if (id !== null) deviceStates.value = put(deviceStates.value, id, payload ? ({ deviceId: id, ...payload } as DeviceState) : null, topic);
      break;
    }
    case 'line-state': {
      const id = lastNumber(topic);
      if (id !== null) lineStates.value = put(lineStates.value, id, payload ? ({ lineNo: id, ...payload } as LineState) : null, topic);
      break;
    }
    case 'access-object-state': {
      const id = lastNumber(topic);
      if (id !== null)
        objectStates.value = put(objectStates.value, id, payload ? ({ accessObjectId: id, ...payload } as AccessObjectState) : null, topic);
      break;
    }
    case 'service-state': {
      const id = lastSegment(topic);
      if (!id) break;
      const value = v.tombstone ? null : payload ? ({ serviceId: id, ...payload } as ServiceState) : null;
      serviceStates.value = put(serviceStates.value, id, value, topic);
      break;
    }
    case 'hw-change':
      for (const l of hwListeners) l(v as HwChange);
      break;
    case 'device-events':
      for (const l of deviceEventListeners) l(v as Envelope);
      break;
    default:
      break;
  }
}

let stream: LiveStream | null = null;
let users = 0;

export function liveStream(): LiveStream {
  if (!stream) {
    stream = new LiveStream({
      name: 'live',
      url: () => '/sse/stream',
      onUnauthorized: () => sessionExpired(),
    });
    stream.on('*', applyLiveMessage);
  }
  return stream;
}

/** Keeps the combined stream open until the returned function is called. */
export function acquireLive(): () => void {
  users++;
  liveStream().start();
  let released = false;
  return () => {
    if (released) return;
    released = true;
    users--;
    if (users === 0) stream?.stop();
  };
}

/** Keeps the combined stream open while the calling component is shown. */
export function useLiveState(enabled = true): void {
  useEffect(() => (enabled ? acquireLive() : undefined), [enabled]);
}

/** Forgets every state (at sign-out). */
export function resetLive(): void {
  stream?.stop();
  users = 0;
  deviceStates.value = new Map();
  lineStates.value = new Map();
  objectStates.value = new Map();
  serviceStates.value = new Map();
  serverClock.value = null;
}
