// A short list of journal events (the overview's last denials, an object's recent events): time,
// result and summary, each linked to its record.
import type { JSX } from 'preact';
import type { JournalEvent } from '../core/endpoints/journal';
import { formatDateTime } from '../core/format';
import { t } from '../core/i18n';
import { Badge } from './common';
import { eventLink } from '../core/links';
import { journalWord, RESULT_TONE } from './states';

export function EventList(p: { id: string; events: readonly JournalEvent[] }): JSX.Element {
  if (p.events.length === 0) return <p class="muted">{t('table.empty')}</p>;
  return (
    <ul class="plain" id={p.id}>
      {p.events.map((e) => {
        const link = eventLink(e.eventId);
        return (
          <li key={e.eventId} data-event={e.eventId} data-type={e.typeCode}>
            <span class="time">{formatDateTime(e.tsMs)}</span> <Badge tone={RESULT_TONE[e.result] ?? 'off'}>{journalWord('result', e.result)}</Badge>{' '}
            {link ? <a href={link}>{e.summary}</a> : e.summary}
          </li>
        );
      })}
    </ul>
  );
}
