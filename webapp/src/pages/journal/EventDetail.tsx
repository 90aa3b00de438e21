// One journal event: what happened, when, who did it, what it refers to (linked), its context
// and changes, its marks (put and removed here) and, for an alarm, its acknowledgement.
import { Fragment, type JSX } from 'preact';
import { useState } from 'preact/hooks';
import { journalWord, RESULT_TONE, serviceName } from '../../ui/states';
import * as journal from '../../core/endpoints/journal';
import { Outcome, useAction } from '../../ui/action';
import { formatDateTime } from '../../core/format';
import { t, tOr } from '../../core/i18n';
import { href, type PageProps } from '../../core/router';
import { can } from '../../core/session';
import { Badge, Confirm, Loaded, PageHead, Section } from '../../ui/common';
import { Form, TextField, useForm } from '../../ui/Form';
import { useResource } from '../../ui/resource';
import { actorWords, ArchiveBanner, contextLabel, contextValue, JournalTabs, lastList, loadMeta, RefLinks, typeTitle } from './shared';

export default function EventDetail(p: PageProps): JSX.Element {
  const eventId = Number(p.params.eventId);
  const archive = p.query.get('archive') ?? undefined;
  useResource(() => loadMeta(), []);
  const ev = useResource((signal) => journal.getEvent({ signal, params: { eventId }, query: archive ? { archive } : undefined }), [eventId, archive]);
  // Back to the list as it was left (its filters and page), else to the whole journal.
  const back = lastList.value ?? href('journal', {}, archive ? { archive } : undefined);
  return (
    <div class="page" id="page-event">
      <PageHead title={t('event.title', { id: eventId })}>
        <a href={back}>{t('event.back')}</a>
      </PageHead>
      <JournalTabs />
      <ArchiveBanner archive={archive} />
      <Loaded r={ev}>{(e) => <EventView e={e} archive={archive} reload={ev.reload} />}</Loaded>
    </div>
  );
}

function Value(p: { v: unknown }): JSX.Element {
  if (p.v === null || p.v === undefined) return <span class="muted">{t('format.none')}</span>;
  if (typeof p.v === 'object') return <pre class="json">{JSON.stringify(p.v, null, 2)}</pre>;
  return <span>{String(p.v)}</span>;
}

function EventView(p: { e: journal.JournalEvent; archive: string | undefined; reload: () => void }): JSX.Element {
  const e = p.e;
  const ctx = e.context ?? {};
  const display = (e.display ?? {}) as Record<string, unknown>;
  const actor = journal.actorOf(e);
  return (
    <div class="detail-grid" id="event-detail" data-event={e.eventId}>
      <div>
        <Section title={e.summary} id="event-main">
          <dl class="props">
            <dt>{t('journal.col.time')}</dt>
            <dd>{formatDateTime(e.tsMs, true)}</dd>
            <dt>{t('journal.col.type')}</dt>
            <dd data-type={e.typeCode}>{typeTitle(e.typeCode)}</dd>
            <dt>{t('journal.col.category')}</dt>
            <dd>
              {journalWord('category', e.category)} / {journalWord('domain', e.domain)}
            </dd>
            <dt>{t('journal.col.severity')}</dt>
            <dd>{journalWord('severity', e.severity)}</dd>
            <dt>{t('journal.col.result')}</dt>
            <dd>
              <Badge tone={RESULT_TONE[e.result] ?? 'off'}>{journalWord('result', e.result)}</Badge>
            </dd>
            {actor.label || actor.type ? (
              <>
                <dt>{t('journal.col.actor')}</dt>
                <dd>
                  {actorWords(e)} <span class="muted">{tOr(`actor.${actor.type ?? ''}`, '')}</span>
                </dd>
              </>
            ) : null}
            {e.sourceService ? (
              <>
                <dt>{t('journal.col.source')}</dt>
                <dd data-source={e.sourceService}>
                  {serviceName(e.sourceService)} {e.sourceKind ? <span class="muted">{contextValue('sourceKind', e.sourceKind)}</span> : null}
                </dd>
              </>
            ) : null}
            <dt>{t('event.controller')}</dt>
            <dd>{e.controllerSerial}</dd>
          </dl>
        </Section>
        <Section title={t('event.refs')} id="event-refs">
          {e.refs?.length ? (
            <ul class="plain">
              {e.refs.map((r, i) => (
                <li key={i} data-ref-role={r.role}>
                  <span class="muted">{tOr(`ref.role.${r.role ?? ''}`, t('ref.role.other'))}:</span> <RefLinks refs={[r]} archive={p.archive} />
                </li>
              ))}
            </ul>
          ) : (
            <p class="muted">{t('event.noRefs')}</p>
          )}
        </Section>
        <Section title={t('event.context')} id="event-context">
          {Object.keys(ctx).length === 0 ? (
            <p class="muted">{t('table.empty')}</p>
          ) : (
            <dl class="props">
              {Object.entries(ctx).map(([k, v]) => {
                const words = contextValue(k, v, display[k]);
                return (
                  <Fragment key={k}>
                    <dt data-key={k}>{contextLabel(k)}</dt>
                    <dd>{words !== undefined ? <span>{words}</span> : <Value v={v} />}</dd>
                  </Fragment>
                );
              })}
            </dl>
          )}
        </Section>
        {e.changes?.length || e.linkChanges?.length ? (
          <Section title={t('event.changes')} id="event-changes">
            {[...(e.changes ?? []), ...(e.linkChanges ?? [])].map((c, i) => (
              <Value key={i} v={c} />
            ))}
          </Section>
        ) : null}
      </div>
      <div>
        <Marks e={e} archive={p.archive} reload={p.reload} />
        {e.alarmRelevant ? <Alarm e={e} archive={p.archive} reload={p.reload} /> : null}
      </div>
    </div>
  );
}

function Marks(p: { e: journal.JournalEvent; archive: string | undefined; reload: () => void }): JSX.Element {
  const may = !p.archive && can('journal.events.read');
  const removal = useAction();
  const form = useForm({
    initial: { tag: '' },
    rules: { tag: journal.MARK_RULE },
    submit: async (v) => {
      await journal.putMark({ params: { eventId: p.e.eventId, tag: v.tag.trim() } });
      // An emptied field after a mark was put is no mistake of the operator's.
      form.reset({ tag: '' });
      p.reload();
    },
  });
  const remove = (tag: string) =>
    removal.run(async () => {
      await journal.deleteMark({ params: { eventId: p.e.eventId, tag } });
      p.reload();
    });
  const marks = p.e.marks ?? [];
  return (
    <Section title={t('event.marks')} id="event-marks">
      {marks.length === 0 ? <p class="muted">{t('event.noMarks')}</p> : null}
      <div class="marks">
        {marks.map((m) => (
          <span class="mark" key={m.tag} data-mark={m.tag} title={m.createdBy ? t('event.markBy', { who: m.createdBy, time: formatDateTime(m.createdAt) }) : undefined}>
            {m.tag}
            {may ? (
              <button type="button" aria-label={t('event.removeMark', { tag: m.tag })} onClick={() => void remove(m.tag)}>
                ×
              </button>
            ) : null}
          </span>
        ))}
      </div>
      <Outcome note={removal.note} block />
      {may ? (
        <Form form={form} id="mark-form" submitLabel={t('event.addMark')} class="form inline">
          <TextField form={form} name="tag" id="mark-tag" label={t('event.tag')} hint={t('event.tagHint')} />
        </Form>
      ) : null}
    </Section>
  );
}

function Alarm(p: { e: journal.JournalEvent; archive: string | undefined; reload: () => void }): JSX.Element {
  const [asking, setAsking] = useState(false);
  const [comment, setComment] = useState('');
  const action = useAction();
  // The event record does not say whether it was acknowledged; the list of open alarms does.
  const open = useResource(
    (signal) => journal.listAlarms({ signal, query: { fromTsMs: p.e.tsMs, toTsMs: p.e.tsMs, limit: 500 } }).then((r) => r.items.some((x) => x.eventId === p.e.eventId)),
    [p.e.eventId, action.note],
    { enabled: !p.archive },
  );
  const may = !p.archive && can('journal.alarms.full') && open.data === true;
  // Who acknowledged it, when, and their comment: the acknowledgement's own journal record.
  const ack = useResource(
    (signal) =>
      journal
        .queryEvents({ signal, query: { ref: [`journal_event:${p.e.eventId}`], typeCode: ['alarm.acknowledged'], limit: 1, ...(p.archive ? { archive: p.archive } : {}) } })
        .then((r) => r.items[0] ?? null),
    [p.e.eventId, open.data],
    { enabled: open.data === false && can('journal.events.read') },
  );
  const run = () =>
    action
      .run(async () => {
        const r = await journal.acknowledgeAlarm({ params: { eventId: p.e.eventId }, body: comment ? { comment } : {} });
        return r.alreadyAcknowledged ? t('alarms.already') : t('alarms.acknowledged');
      })
      .finally(() => setAsking(false));
  return (
    <Section title={t('event.alarm')} id="event-alarm">
      <p id="alarm-state">{open.data === undefined ? t('app.loading') : open.data ? t('alarms.open') : t('alarms.acknowledged')}</p>
      {ack.data ? (
        <dl class="props" id="alarm-ack-by">
          <dt>{t('alarms.ackBy')}</dt>
          <dd>
            {ack.data.actorLabel ?? t('format.none')}, {formatDateTime(ack.data.tsMs)}
          </dd>
          {typeof ack.data.context?.comment === 'string' && ack.data.context.comment ? (
            <>
              <dt>{t('alarms.comment')}</dt>
              <dd id="alarm-ack-comment">{ack.data.context.comment}</dd>
            </>
          ) : null}
        </dl>
      ) : null}
      {may ? (
        <button type="button" id="alarm-ack" onClick={() => setAsking(true)}>
          {t('alarms.ack')}
        </button>
      ) : null}
      <Outcome note={action.note} block />
      <Confirm open={asking} title={t('alarms.ack')} busy={action.busy} onCancel={() => setAsking(false)} onConfirm={() => void run()}>
        <p>{t('alarms.askOne', { summary: p.e.summary })}</p>
        <label>
          {t('alarms.comment')} <input id="alarm-comment" value={comment} onInput={(e) => setComment((e.target as HTMLInputElement).value)} />
        </label>
      </Confirm>
    </Section>
  );
}
