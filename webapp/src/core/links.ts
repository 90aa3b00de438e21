// Where a thing the server names leads in the application: a journal reference, an action link
// of the attention reply, a device. Every page links through here, so a thing always opens the
// same page, and only when the operator may open it (otherwise it stays plain text).
import type { Ref } from './endpoints/journal';
import type { ActionLink } from './endpoints/system';
import { linkIf } from './router';
import { can } from './session';

/** The page of an access object. */
export function objectLink(id: number | string): string | undefined {
  return linkIf('object', can, { accessObjectId: id });
}

/** The journal filtered to the events that reference `type:id`. */
export function journalOfRef(type: string, id: number | string, extra: Record<string, string> = {}): string | undefined {
  return linkIf('journal', can, {}, { ref: `${type}:${id}`, ...extra });
}

/** A device's record where the operator may open it, else a device or a line on the overview. */
export function equipmentLink(kind: 'device' | 'line', id: number | string): string | undefined {
  if (kind === 'device') {
    const record = linkIf('equipment.device', can, { deviceId: id });
    if (record) return record;
  }
  return linkIf('dashboard', can, {}, { focus: `${kind}:${id}` });
}

export function eventLink(eventId: number, archive?: string): string | undefined {
  return linkIf('journal.event', can, { eventId }, archive ? { archive } : undefined);
}

/** The link of one journal reference. */
export function refLink(r: Ref): string | undefined {
  if (!r.type || !r.id) return undefined;
  switch (r.type) {
    case 'access_object':
      return objectLink(r.id) ?? journalOfRef(r.type, r.id);
    case 'person':
      return linkIf('person', can, { personId: r.id }) ?? journalOfRef(r.type, r.id);
    case 'pass':
      return linkIf('pass', can, { passId: r.id }) ?? journalOfRef(r.type, r.id);
    case 'device':
      return equipmentLink('device', r.id);
    case 'line':
      return equipmentLink('line', r.id);
    default:
      return journalOfRef(r.type, r.id);
  }
}

/** The link of an action of the attention reply. */
export function actionHref(a: ActionLink | undefined): string | undefined {
  if (!a?.kind || a.id === undefined) return undefined;
  const type = a.kind === 'accessObject' ? 'access_object' : a.kind;
  switch (a.tool) {
    case 'accessObjects':
      return objectLink(a.id);
    case 'maintenance':
      return a.kind === 'device' || a.kind === 'line' ? equipmentLink(a.kind, a.id) : undefined;
    case 'granted':
      return journalOfRef(type, a.id, { result: 'granted' });
    case 'journals':
      return journalOfRef(type, a.id);
    default:
      return undefined;
  }
}
