// Alarms: the unacknowledged alarm events, newest first, acknowledged one by one or several at
// once, with a comment; every acknowledgement is journaled by the server.
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { eventLink } from '../../core/links';
import { journalWord } from '../../ui/states';
import * as journal from '../../core/endpoints/journal';
import { Outcome, useAction } from '../../ui/action';
import { formatDateTime } from '../../core/format';
import { t } from '../../core/i18n';
import type { PageProps } from '../../core/router';
import { can } from '../../core/session';
import { Confirm, Note, PageHead } from '../../ui/common';
import { DataTable, type Column } from '../../ui/Table';
import { JournalTabs, RefLinks, typeTitle, loadMeta } from './shared';
import { useResource } from '../../ui/resource';

export default function Alarms(_p: PageProps): JSX.Element {
  useResource(() => loadMeta(), []);
  const may = can('journal.alarms.full');
  const [chosen, setChosen] = useState<Set<number>>(new Set());
  const [asking, setAsking] = useState(false);
  const [comment, setComment] = useState('');
  const action = useAction();
  const [refresh, setRefresh] = useState(0);

  const toggle = (id: number) => {
    const s = new Set(chosen);
    if (s.has(id)) s.delete(id);
    else s.add(id);
    setChosen(s);
  };
  const cols: Column<journal.JournalEvent>[] = [
    ...(may
      ? [
          {
            id: 'pick',
            title: t('alarms.pick'),
            fixed: true,
            cell: (e: journal.JournalEvent) => (
              <input type="checkbox" aria-label={t('alarms.pickOne', { id: e.eventId })} checked={chosen.has(e.eventId)} onChange={() => toggle(e.eventId)} />
            ),
          },
        ]
      : []),
    { id: 'time', title: t('journal.col.time'), cell: (e) => formatDateTime(e.tsMs), className: 'time', fixed: true },
    { id: 'type', title: t('journal.col.type'), cell: (e) => typeTitle(e.typeCode) },
    {
      id: 'summary',
      title: t('journal.col.summary'),
      fixed: true,
      cell: (e) => {
        const l = eventLink(e.eventId);
        return l ? <a href={l}>{e.summary}</a> : e.summary;
      },
    },
    { id: 'severity', title: t('journal.col.severity'), cell: (e) => journalWord('severity', e.severity) },
    { id: 'refs', title: t('journal.col.refs'), cell: (e) => <RefLinks refs={e.refs} /> },
  ];

  const run = () =>
    action
      .run(async () => {
        const ids = [...chosen];
        await journal.acknowledgeAlarms({ body: { eventIds: ids, ...(comment ? { comment } : {}) } });
        setChosen(new Set());
        setRefresh((r) => r + 1);
        return t('alarms.acknowledgedN', { n: ids.length });
      })
      .finally(() => setAsking(false));

  return (
    <div class="page" id="page-alarms">
      <PageHead title={t('nav.alarms')}>
        {may ? (
          <button type="button" id="alarms-ack" disabled={chosen.size === 0} onClick={() => setAsking(true)}>
            {t('alarms.ackChosen', { n: chosen.size })}
          </button>
        ) : null}
      </PageHead>
      <JournalTabs />
      {!may ? <Note kind="info">{t('alarms.noRight')}</Note> : null}
      <Outcome note={action.note} block />
      <DataTable
        id="alarms"
        caption={t('nav.alarms')}
        columns={cols}
        rowKey={(e) => String(e.eventId)}
        rowClass={(e) => `sev-${e.severity}`}
        refresh={refresh}
        pageSize={100}
        empty={t('alarms.none')}
        load={async (q, signal) => {
          // The list pages by time: the next page reads up to the last alarm shown, whose
          // millisecond may hold more alarms, and leaves out those already shown.
          const [to, lastId] = (q.cursor ?? '').split(':').map(Number);
          const page = await journal.listAlarms({ signal, query: { limit: q.limit, ...(to ? { toTsMs: to } : {}) } });
          const rows = to ? page.items.filter((e) => !(e.tsMs === to && e.eventId >= (lastId ?? 0))) : page.items;
          const last = rows[rows.length - 1];
          const more = page.items.length === q.limit && last !== undefined;
          return { rows, total: q.offset === 0 ? page.totalCount : undefined, nextCursor: more ? `${last.tsMs}:${last.eventId}` : undefined };
        }}
      />
      <Confirm open={asking} title={t('alarms.ack')} busy={action.busy} onCancel={() => setAsking(false)} onConfirm={() => void run()}>
        <p>{t('alarms.askMany', { n: chosen.size })}</p>
        <label>
          {t('alarms.comment')} <input id="alarms-comment" value={comment} onInput={(e) => setComment((e.target as HTMLInputElement).value)} />
        </label>
      </Confirm>
    </div>
  );
}
