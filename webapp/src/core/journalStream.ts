// The journal's live stream of new events (/api/journal/api/v1/journal/stream/operational) as a
// `LiveStream`: each message is one event record. Events are identified by their id (a live-only
// record, which the journal does not store, by its live key), and after a reconnect the events
// stored while the stream was down are fetched from the event query, so none is missed or shown
// twice. Live-only records of that time cannot be fetched again.
//
// An operator without `journal.events.read` may still follow the parts of the journal that other
// rights open (`scopesFor`); the stream then names those scopes, as the server demands.
import * as journal from './endpoints/journal';
import { grants } from './rights';
import { sessionExpired } from './session';
import { LiveStream, type SseMessage } from './stream';

export function eventOf(m: SseMessage): journal.JournalEvent | undefined {
  try {
    const v = JSON.parse(m.data) as journal.JournalEvent;
    return v && typeof v === 'object' && typeof v.summary === 'string' ? v : undefined;
  } catch {
    return undefined;
  }
}

export function eventKey(e: Pick<journal.JournalEvent, 'eventId' | 'liveKey'>): string | undefined {
  if (e.eventId > 0) return `e${e.eventId}`;
  return e.liveKey ? `l${e.liveKey}` : undefined;
}

/** The journal scopes a set of rights opens; undefined when the whole journal is open. */
export function scopesFor(rights: readonly string[]): string[] | undefined {
  if (grants(rights, 'journal.events.read')) return undefined;
  const out: string[] = [];
  if (grants(rights, 'access.config.read')) out.push('access', 'audit:access_objects');
  if (grants(rights, 'equipment.devices.read')) out.push('tech:equipment', 'audit:equipment');
  if (grants(rights, 'security.audit.read')) out.push('tech:platform', 'audit:platform');
  return out;
}

export interface JournalStreamOptions {
  rights: readonly string[];
  filter?: journal.EventFilter;
  fetch?: ConstructorParameters<typeof LiveStream>[0]['fetch'];
}

export function journalStream(o: JournalStreamOptions): LiveStream {
  const scope = scopesFor(o.rights);
  const liveOnly = grants(o.rights, 'equipment.devices.read');
  const filter: journal.EventFilter = { ...o.filter, ...(scope ? { scope } : {}) };
  return new LiveStream({
    name: 'journal',
    url: () => journal.streamOperational.url({ query: { ...filter, includeLiveOnlyEquipment: liveOnly || undefined } }),
    fetch: o.fetch,
    keyOf: (m) => {
      const e = eventOf(m);
      return e ? eventKey(e) : undefined;
    },
    resume: async (from) => {
      const last = from.lastMessage ? eventOf(from.lastMessage) : undefined;
      const since = last?.tsMs ?? from.downSince;
      const page = await journal.queryEvents({ background: true, query: { ...filter, fromTsMs: since, limit: 500 } });
      // The query answers newest first; the stream delivers in the order things happened.
      return page.items.reverse().map((e) => ({ event: 'message', data: JSON.stringify(e) }));
    },
    onUnauthorized: () => sessionExpired(),
  });
}
