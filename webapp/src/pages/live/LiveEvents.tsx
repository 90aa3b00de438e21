// Live events: a readable feed of access, device, line and service events as the journal records
// them (and the live-only device records it passes on), with the person, door and reader by name.
// Filters by kind, object and result, pause and resume, and a click through to the journal record
// or the object.
import type { JSX } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { eventLink, refLink } from '../../core/links';
import { JOURNAL_RIGHT } from '../../core/rights';
import { journalWord, RESULT_TONE } from '../../ui/states';
import * as hw from '../../core/endpoints/hw';
import * as journal from '../../core/endpoints/journal';
import { formatDate, formatTime } from '../../core/format';
import { t, type TextKey } from '../../core/i18n';
import { eventKey, eventOf, journalStream, scopesFor } from '../../core/journalStream';
import { setQuery, type PageProps } from '../../core/router';
import { can, rights } from '../../core/session';
import { Badge, ErrorNote, PageHead } from '../../ui/common';
import { useResource } from '../../ui/resource';

export const KINDS = ['access', 'device', 'line', 'service', 'other'] as const;
export type Kind = (typeof KINDS)[number];
const KEEP = 300;

export function kindOf(e: Pick<journal.JournalEvent, 'typeCode' | 'category'>): Kind {
  const head = e.typeCode.split('.')[0] ?? '';
  if (head === 'access' || e.category === 'access') return 'access';
  if (head === 'device') return 'device';
  if (head === 'line' || head === 'osdp') return 'line';
  if (head === 'service' || head === 'behavior' || head === 'discover' || head === 'back') return 'service';
  return 'other';
}

interface Item {
  key: string;
  e: journal.JournalEvent;
  kind: Kind;
  fresh: boolean;
}

function toItem(e: journal.JournalEvent, fresh: boolean): Item | undefined {
  const key = eventKey(e);
  return key ? { key, e, kind: kindOf(e), fresh } : undefined;
}

/** Whether an event references the object chosen in the filter ("access_object:5", "device:3"). */
function refersTo(e: journal.JournalEvent, object: string): boolean {
  if (!object) return true;
  const [type, id] = object.split(':');
  return (e.refs ?? []).some((r) => r.type === type && r.id === id);
}

export default function LiveEvents(p: PageProps): JSX.Element {
  const kinds = new Set((p.query.get('kinds') ?? '').split(',').filter(Boolean));
  const object = p.query.get('object') ?? '';
  const result = p.query.get('result') ?? '';
  const [items, setItems] = useState<Item[]>([]);
  const [paused, setPaused] = useState(false);
  const pending = useRef<Item[]>([]);
  const [pendingCount, setPendingCount] = useState(0);
  const pausedRef = useRef(paused);
  pausedRef.current = paused;
  const held = rights.value;

  const objects = useResource((signal) => (can('access.config.read') ? hw.listAccessObjects({ signal }) : Promise.resolve(null)), []);
  const devices = useResource((signal) => (can('equipment.devices.read') ? hw.listDevices({ signal }) : Promise.resolve(null)), []);

  // The recent past first, then the stream; the stream's own deduplication keeps the overlap out.
  const recent = useResource(
    (signal) => {
      const scope = scopesFor(held);
      return journal.queryEvents({ signal, query: { limit: 30, ...(scope ? { scope } : {}) } });
    },
    [],
    { enabled: can([JOURNAL_RIGHT, 'access.config.read', 'equipment.devices.read', 'security.audit.read']) },
  );

  useEffect(() => {
    const s = journalStream({ rights: held });
    const seen = new Set<string>();
    const add = (it: Item) => {
      if (seen.has(it.key)) return;
      seen.add(it.key);
      if (pausedRef.current) {
        pending.current.unshift(it);
        if (pending.current.length > KEEP) pending.current.length = KEEP;
        setPendingCount(pending.current.length);
      } else setItems((prev) => [it, ...prev.map((x) => (x.fresh ? { ...x, fresh: false } : x))].slice(0, KEEP));
    };
    s.on('message', (m) => {
      const e = eventOf(m);
      const it = e && toItem(e, true);
      if (it) add(it);
    });
    s.start();
    return () => s.stop();
  }, []);

  useEffect(() => {
    if (!recent.data) return;
    setItems((prev) => {
      const have = new Set(prev.map((x) => x.key));
      const older = recent.data!.items.map((e) => toItem(e, false)).filter((x): x is Item => !!x && !have.has(x.key));
      return [...prev, ...older].sort((a, b) => b.e.tsMs - a.e.tsMs).slice(0, KEEP);
    });
  }, [recent.data]);

  function resume(): void {
    setItems((prev) => [...pending.current, ...prev].slice(0, KEEP));
    pending.current = [];
    setPendingCount(0);
    setPaused(false);
  }

  const shown = useMemo(
    () => items.filter((it) => (kinds.size === 0 || kinds.has(it.kind)) && (!result || it.e.result === result) && refersTo(it.e, object)),
    [items, kinds.size, [...kinds].join(), object, result],
  );

  const toggleKind = (k: Kind) => {
    const next = new Set(kinds);
    if (next.has(k)) next.delete(k);
    else next.add(k);
    setQuery({ kinds: [...next].join(',') || null });
  };

  return (
    <div class="page" id="page-live">
      <PageHead title={t('nav.live')}>
        {paused ? (
          <button type="button" id="live-resume" class="primary" onClick={resume}>
            {t('live.resume', { n: pendingCount })}
          </button>
        ) : (
          <button type="button" id="live-pause" onClick={() => setPaused(true)}>
            {t('live.pause')}
          </button>
        )}
        <button type="button" onClick={() => setItems([])}>
          {t('live.clear')}
        </button>
      </PageHead>
      <div class="filters" id="live-filters">
        <fieldset>
          <legend>{t('live.kinds')}</legend>
          {KINDS.map((k) => (
            <label key={k}>
              <input type="checkbox" checked={kinds.has(k)} data-kind={k} onChange={() => toggleKind(k)} /> {t(`live.kind.${k}` as TextKey)}
            </label>
          ))}
        </fieldset>
        <label>
          {t('live.object')}
          <select id="live-object" value={object} onChange={(e) => setQuery({ object: (e.target as HTMLSelectElement).value || null })}>
            <option value="">{t('common.all')}</option>
            {(objects.data ?? []).map((o) => (
              <option key={`ao${o.accessObjectId}`} value={`access_object:${o.accessObjectId}`}>
                {o.name}
              </option>
            ))}
            {(devices.data ?? []).map((d) => (
              <option key={`d${d.deviceId}`} value={`device:${d.deviceId}`}>
                {hw.deviceLabel(d)}
              </option>
            ))}
          </select>
        </label>
        <label>
          {t('live.result')}
          <select id="live-result" value={result} onChange={(e) => setQuery({ result: (e.target as HTMLSelectElement).value || null })}>
            <option value="">{t('common.any')}</option>
            {journal.RESULTS.map((r) => (
              <option key={r} value={r}>
                {journalWord('result', r)}
              </option>
            ))}
          </select>
        </label>
        <span class="muted">{paused ? t('live.pausedNote', { n: pendingCount }) : t('live.shown', { n: shown.length })}</span>
      </div>
      {recent.error ? <ErrorNote error={recent.error} retry={recent.reload} /> : null}
      {shown.length === 0 ? (
        <p class="muted" id="live-empty">
          {t('live.empty')}
        </p>
      ) : (
        <ol class="feed" id="live-feed" aria-live="polite" aria-relevant="additions">
          {shown.map((it) => (
            <FeedRow key={it.key} it={it} />
          ))}
        </ol>
      )}
    </div>
  );
}

function FeedRow(p: { it: Item }): JSX.Element {
  const e = p.it.e;
  const link = e.eventId > 0 ? eventLink(e.eventId) : undefined;
  const today = formatDate(Date.now()) === formatDate(e.tsMs);
  return (
    <li class={p.it.fresh ? 'new' : undefined} data-kind={p.it.kind} data-type={e.typeCode} data-result={e.result} data-event={e.eventId || undefined}>
      <span class="time" title={formatDate(e.tsMs)}>
        {today ? formatTime(e.tsMs) : `${formatDate(e.tsMs)} ${formatTime(e.tsMs)}`}
      </span>
      <span class="kind">{t(`live.kind.${p.it.kind}` as TextKey)}</span>
      <span class="body">
        {link ? <a href={link}>{e.summary}</a> : e.summary}
        {e.refs?.length ? (
          <span class="refs">
            {' '}
            {e.refs.map((r, i) => {
              const href = refLink(r);
              const label = r.label || `${r.type} ${r.id}`;
              return href ? (
                <a key={i} href={href} data-ref={`${r.type}:${r.id}`}>
                  {label}
                </a>
              ) : (
                <span key={i} class="muted">
                  {label}{' '}
                </span>
              );
            })}
          </span>
        ) : null}
      </span>
      <Badge tone={RESULT_TONE[e.result] ?? 'off'}>{journalWord('result', e.result)}</Badge>
    </li>
  );
}
