// The unacknowledged alarms, watched on every page: their count (the header shows it) and the
// newest of them (the overview's panel), read from the alarm list and read again whenever the
// journal's live stream brings an alarm or an acknowledgement. An alarm that arrives counts at once,
// before the list is read again, so that the header shows it as soon as the stream delivers it.
// A new critical alarm can be announced by a sound, which the operator turns on per browser.
import { signal } from '@preact/signals';
import * as journal from './endpoints/journal';
import { eventOf } from './journalStream';
import type { LiveStream, SseMessage } from './stream';

export const ALARMS_SHOWN = 20;

/** The number of unacknowledged alarms; null until it is known. */
export const alarmCount = signal<number | null>(null);
/** The newest unacknowledged alarms (up to ALARMS_SHOWN), newest first. */
export const alarmsNewest = signal<readonly journal.JournalEvent[]>([]);
/** How many times a new critical alarm was announced by sound on this page. */
export const alarmsAnnounced = signal(0);

const SOUND_KEY = 'acs.alarmSound';

/** Whether a new critical alarm is announced by sound in this browser (off until turned on). */
export const alarmSound = signal<boolean>(readSound());

function readSound(): boolean {
  try {
    return globalThis.localStorage?.getItem(SOUND_KEY) === 'on';
  } catch {
    return false;
  }
}

export function setAlarmSound(on: boolean): void {
  alarmSound.value = on;
  try {
    if (on) globalThis.localStorage?.setItem(SOUND_KEY, 'on');
    else globalThis.localStorage?.removeItem(SOUND_KEY);
  } catch {
    /* a browser without storage keeps the choice for this page only */
  }
}

const ACK_TYPE = 'alarm.acknowledged';

/** What a journal event means for the alarms: a new one, an acknowledgement, or nothing. */
export function alarmChange(e: journal.JournalEvent | undefined): 'alarm' | 'ack' | undefined {
  if (!e) return undefined;
  if (e.typeCode === ACK_TYPE) return 'ack';
  if (e.alarmRelevant && e.eventId > 0) return 'alarm';
  return undefined;
}

/** Takes an alarm the stream brought into the state before the list is read again. */
export function takeAlarm(e: journal.JournalEvent): boolean {
  if (alarmsNewest.value.some((x) => x.eventId === e.eventId)) return false;
  alarmsNewest.value = [e, ...alarmsNewest.value].sort(newestFirst).slice(0, ALARMS_SHOWN);
  if (alarmCount.value !== null) alarmCount.value += 1;
  return true;
}

function newestFirst(a: journal.JournalEvent, b: journal.JournalEvent): number {
  return b.tsMs - a.tsMs || b.eventId - a.eventId;
}

let ctx: AudioContext | null = null;

/** A short two-tone signal, made by the browser (no file is loaded). */
function beep(): void {
  try {
    const Ctor = globalThis.AudioContext ?? (globalThis as unknown as { webkitAudioContext?: typeof AudioContext }).webkitAudioContext;
    if (!Ctor) return;
    ctx ??= new Ctor();
    const now = ctx.currentTime;
    for (const [i, freq] of [880, 660].entries()) {
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.frequency.value = freq;
      gain.gain.value = 0.2;
      osc.connect(gain).connect(ctx.destination);
      osc.start(now + i * 0.25);
      osc.stop(now + i * 0.25 + 0.2);
    }
  } catch {
    /* no sound available */
  }
}

export interface AlarmWatch {
  stop(): void;
}

/**
 * Reads the alarms now and whenever `stream` (the journal's, when the operator may follow it)
 * brings an alarm or an acknowledgement; polls every `pollMs` besides, for what a stream cannot
 * bring (an operator without it, a stream that is down).
 */
export function watchAlarms(stream: LiveStream | null, pollMs = 30_000): AlarmWatch {
  let stopped = false;
  let inflight: AbortController | null = null;
  let again = false;
  let changes = 0;
  const load = async (): Promise<void> => {
    if (inflight) {
      again = true;
      return;
    }
    const abort = new AbortController();
    inflight = abort;
    const seen = changes;
    try {
      const page = await journal.listAlarms({ signal: abort.signal, background: true, query: { limit: ALARMS_SHOWN } });
      // An answer begun before the latest change may not hold it: the next read will.
      if (!stopped && seen === changes) {
        alarmCount.value = page.totalCount;
        alarmsNewest.value = [...page.items].sort(newestFirst);
      }
    } catch {
      /* the next change or poll reads it again */
    } finally {
      inflight = null;
      if (again && !stopped) {
        again = false;
        void load();
      }
    }
  };
  const off = stream?.on('message', (m: SseMessage) => {
    const e = eventOf(m);
    const change = alarmChange(e);
    if (!change) return;
    changes++;
    if (inflight) again = true;
    if (change === 'alarm' && takeAlarm(e!) && e!.severity === 'critical' && alarmSound.value) {
      beep();
      alarmsAnnounced.value += 1;
    }
    void load();
  });
  const timer = setInterval(() => void load(), pollMs);
  void load();
  return {
    stop() {
      stopped = true;
      off?.();
      clearInterval(timer);
      inflight?.abort();
    },
  };
}
