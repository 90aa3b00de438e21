// How the states of services, links and access objects read, and their tone (the colour of the
// badge; every state also has its words).
import type { AccessObjectState, ServiceState } from '../core/live';
import { t, tOr, type TextKey } from '../core/i18n';
import type { Tone } from './common';

export interface Shown {
  /** The state's name ("closed", "online", …), as the page's data-state attributes carry it. */
  key: string;
  text: string;
  tone: Tone;
}

const shown = (key: string, tone: Tone, fallback?: string): Shown => ({
  key: key.slice(key.indexOf('.') + 1),
  tone,
  text: tOr(`state.${key}`, fallback ?? key),
});

/** A link state ("online", "offline", …) of a line or a device. */
export function commState(comm: string | undefined): Shown {
  const c = (comm ?? '').toLowerCase();
  if (c === 'online' || c === 'ok') return shown('comm.online', 'ok');
  if (c === 'offline') return shown('comm.offline', 'bad');
  if (c === 'degraded') return shown('comm.degraded', 'warn');
  return shown('comm.unknown', 'off', comm || t('state.comm.unknown'));
}

/** A service as the supervisor reports it. */
export function serviceState(s: ServiceState | undefined): Shown {
  if (!s) return shown('service.unknown', 'off');
  const actual = (s.actualState ?? '').toLowerCase();
  const health = (s.health ?? '').toLowerCase();
  if (actual === 'running' && health === 'ok') return shown('service.running', 'ok');
  if (actual === 'running') return shown('service.degraded', 'warn');
  if (actual === 'starting' || actual === 'restarting') return shown(`service.${actual}`, 'warn');
  if (actual === 'stopped' && s.desiredState === 'stopped') return shown('service.stopped', 'off');
  if (actual === 'stopped' || actual === 'exited' || actual === 'crashed') return shown('service.down', 'bad');
  return shown(`service.${actual || 'unknown'}`, 'warn', s.actualState);
}

export type ObjectFamily = 'door' | 'cabinet' | 'turnstile' | 'barrier' | 'other';

/** Which state machine an access-object type has (from its capabilities, else its code). */
export function familyOf(type: string, modeModel?: string): ObjectFamily {
  const m = (modeModel ?? '').toLowerCase();
  if (m === 'door' || m === 'cabinet' || m === 'turnstile' || m === 'barrier') return m;
  const tp = type.toLowerCase();
  if (tp.startsWith('door')) return 'door';
  if (tp.startsWith('cabinet')) return 'cabinet';
  if (tp.startsWith('turnstile')) return 'turnstile';
  if (tp.startsWith('barrier')) return 'barrier';
  return 'other';
}

/**
 * The condition of an access object for the operator: offline, forced, blocked, held open,
 * open too long, open, unlocked, closed. `offline` says a device bound to it does not answer.
 */
export function objectState(family: ObjectFamily, st: AccessObjectState | undefined, offline: boolean): Shown {
  if (offline) return shown('object.offline', 'off');
  if (!st) return shown('object.unknown', 'off');
  const mode = (st.sessionType ?? '').trim();
  const breach = st.breachActive === true || st.doorState === 'breach' || st.cabinetState === 'breach';
  if (breach) {
    const forced = (st.breachReason ?? '').includes('without_session') || (st.breachReason ?? '').includes('forced');
    return shown(forced ? 'object.forced' : 'object.breach', 'bad');
  }
  if (mode.endsWith('_blocked')) return shown('object.blocked', 'warn');
  if (mode.endsWith('_hold_open')) return shown('object.holdOpen', 'warn');
  if (family === 'door') {
    if (st.doorState === 'door_held_open' || st.doorHeldWarning) return shown('object.heldTooLong', 'bad');
    if (st.doorState === 'door_open' || st.doorClosed === false) return shown('object.open', 'info');
    if (st.doorState === 'unlock_active' || st.status === 'granted') return shown('object.unlocked', 'info');
    return shown('object.closed', 'ok');
  }
  if (family === 'cabinet') {
    const cs = st.cabinetState ?? '';
    if (cs === 'handle_open_overdue') return shown('object.heldTooLong', 'bad');
    if (cs === 'session_active' || cs === 'handle_open_await_door') return shown('object.inUse', 'info');
    if (cs === 'grant_pending' || st.status === 'granted') return shown('object.unlocked', 'info');
    if (st.doorClosed === false || st.handleClosed === false) return shown('object.open', 'info');
    return shown('object.closed', 'ok');
  }
  const own = family === 'turnstile' ? st.turnstileState : family === 'barrier' ? st.barrierState : undefined;
  if (st.status === 'granted' || own === 'grant_active' || own === 'unlock_active') return shown('object.passing', 'info');
  if (st.status === 'denied') return shown('object.denied', 'warn');
  if (st.status === 'error') return shown('object.error', 'bad');
  if (own && own !== 'idle') return shown(`object.${own}`, 'info', own);
  return shown('object.idle', 'ok');
}

/** A cabinet side's state. */
export function sideState(s: { cabinetState?: string; breachActive?: boolean; handleClosed?: boolean | null; doorClosed?: boolean | null }): Shown {
  if (s.breachActive || s.cabinetState === 'breach') return shown('object.breach', 'bad');
  const cs = s.cabinetState ?? 'idle';
  if (cs === 'handle_open_overdue') return shown('object.heldTooLong', 'bad');
  if (cs === 'session_active' || cs === 'handle_open_await_door') return shown('object.inUse', 'info');
  if (cs === 'grant_pending') return shown('object.unlocked', 'info');
  if (s.doorClosed === false || s.handleClosed === false) return shown('object.open', 'info');
  return shown('object.closed', 'ok');
}

export const SEVERITY_TONE: Record<string, Tone> = { ok: 'ok', amber: 'warn', red: 'bad', gray: 'off' };

/** The words of a journal value (category, severity, result) from the catalogue. */
export function journalWord(kind: 'category' | 'severity' | 'result' | 'domain', value: string): string {
  return tOr(`journal.${kind}.${value}` as TextKey, value);
}

export const RESULT_TONE: Record<string, Tone> = { granted: 'ok', ok: 'ok', denied: 'bad', failed: 'bad', registered: 'info', observed: 'off' };

/** A service in words ("Служба OSDP, экземпляр 1" for "svc_osdp:1"); its id where the catalogue has no name. */
export function serviceName(id: string, type?: string): string {
  // "svc_osdp:1" and "svc_osdp_1" are both the first instance of svc_osdp.
  const m = /^(.*?)(?:[:_](\d+))?$/.exec(id);
  const kind = m?.[1] ?? id;
  const instance = m?.[2];
  const name = tOr(`svc.name.${type ?? kind}`, '') || tOr(`svc.name.${kind}`, '');
  if (!name) return id;
  return instance ? t('svc.nameInstance', { name, n: instance }) : name;
}
