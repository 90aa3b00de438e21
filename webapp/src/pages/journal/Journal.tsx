// The journal: every event the server recorded, newest first, with the filters of the journal
// API (time range, category, severity, result, source, reference, person, object, type, mark)
// and its full-text search, paged on the server; a row opens the event. The filters live in the
// address, so a link or a reload shows the same list. CSV export runs as a job with progress.
// With `archive=<session>` the same list reads a sealed archive, read-only.
import type { JSX } from 'preact';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { journalWord, RESULT_TONE, serviceName } from '../../ui/states';
import { apiClient } from '../../core/api';
import * as hw from '../../core/endpoints/hw';
import * as journal from '../../core/endpoints/journal';
import * as perm from '../../core/endpoints/perm';
import { formatDateTime, formatNumber, formatSize, fromLocalInput, toLocalInput } from '../../core/format';
import { t, type TextKey } from '../../core/i18n';
import { startJob } from '../../core/jobs';
import { href, navigate, setQuery, type PageProps } from '../../core/router';
import { can } from '../../core/session';
import { Badge, Confirm, PageHead } from '../../ui/common';
import { useResource } from '../../ui/resource';
import { DataTable, type Column, type Paging } from '../../ui/Table';
import { actorWords, ArchiveBanner, JournalTabs, lastList, loadMeta, meta, RefLinks, typeTitle } from './shared';

const LISTS = ['category', 'severity', 'result', 'ref', 'typeCode', 'sourceService', 'mark', 'hasRefType'] as const;

/** The event filter the address names. */
export function filterOf(q: URLSearchParams): journal.EventFilter {
  const f: journal.EventFilter = {};
  for (const k of LISTS) {
    const v = q.getAll(k).flatMap((x) => x.split(',')).map((x) => x.trim()).filter(Boolean);
    if (v.length) f[k] = v;
  }
  for (const k of ['q', 'refType', 'refId', 'archive'] as const) {
    const v = q.get(k)?.trim();
    if (v) f[k] = v;
  }
  for (const k of ['fromTsMs', 'toTsMs'] as const) {
    const v = Number(q.get(k));
    if (q.get(k) && Number.isFinite(v)) f[k] = v;
  }
  return f;
}

function columns(archive: string | undefined): Column<journal.JournalEvent>[] {
  return [
    { id: 'time', title: t('journal.col.time'), cell: (e) => formatDateTime(e.tsMs), className: 'time', fixed: true, width: '13em' },
    { id: 'type', title: t('journal.col.type'), cell: (e) => <span data-type={e.typeCode}>{typeTitle(e.typeCode)}</span>, width: '13em' },
    { id: 'summary', title: t('journal.col.summary'), cell: (e) => <span title={e.summary}>{e.summary}</span>, fixed: true },
    { id: 'result', title: t('journal.col.result'), cell: (e) => <Badge tone={RESULT_TONE[e.result] ?? 'off'}>{journalWord('result', e.result)}</Badge>, width: '10em' },
    { id: 'severity', title: t('journal.col.severity'), cell: (e) => journalWord('severity', e.severity), width: '8.5em' },
    { id: 'refs', title: t('journal.col.refs'), cell: (e) => <RefLinks refs={e.refs} archive={archive} />, width: '18em' },
    { id: 'actor', title: t('journal.col.actor'), cell: (e) => actorWords(e), width: '9em' },
    { id: 'category', title: t('journal.col.category'), cell: (e) => `${journalWord('category', e.category)} / ${journalWord('domain', e.domain)}`, hidden: true, width: '12em' },
    { id: 'source', title: t('journal.col.source'), cell: (e) => (e.sourceService ? serviceName(e.sourceService) : ''), hidden: true, width: '9em' },
    { id: 'marks', title: t('journal.col.marks'), cell: (e) => (e.marks ?? []).map((m) => m.tag).join(', '), hidden: true, width: '9em' },
    { id: 'id', title: t('journal.col.id'), cell: (e) => e.eventId, className: 'num', hidden: true, width: '7em' },
  ];
}

export default function Journal(p: PageProps): JSX.Element {
  const filter = useMemo(() => filterOf(p.query), [p.query.toString()]);
  const archive = filter.archive;
  const key = JSON.stringify(filter);
  useResource(() => loadMeta(), []);
  const cols = useMemo(() => columns(archive), [archive, meta.value]);
  const offset = Number(p.query.get('offset') ?? 0);
  const initial: Paging = { offset: Number.isFinite(offset) ? offset : 0, cursor: p.query.get('cursor') ?? undefined };
  const [exporting, setExporting] = useState(false);
  useEffect(() => {
    lastList.value = location.hash;
  }, [p.query.toString()]);

  return (
    <div class="page" id="page-journal">
      <PageHead title={t('nav.journal')}>
        {!archive ? (
          <button type="button" id="journal-export" onClick={() => setExporting(true)}>
            {t('journal.export')}
          </button>
        ) : null}
      </PageHead>
      <JournalTabs />
      <ArchiveBanner archive={archive} />
      <Filters filter={filter} />
      <DataTable
        id="journal-events"
        caption={t('nav.journal')}
        columns={cols}
        deps={[key]}
        pageSize={100}
        pageSizes={[50, 100, 200, 500]}
        rowHeight={30}
        paging={initial}
        onPaging={(pg) => setQuery({ cursor: pg.cursor ?? null, offset: pg.offset || null }, { quiet: true })}
        rowKey={(e) => String(e.eventId)}
        rowClass={(e) => `sev-${e.severity}`}
        onActivate={(e) => navigate(href('journal.event', { eventId: e.eventId }, archive ? { archive } : undefined))}
        empty={t('journal.empty')}
        load={async (q, signal) => {
          const page = await journal.queryEvents({ signal, query: { ...filter, limit: q.limit, cursor: q.cursor } });
          return { rows: page.items, total: page.totalCount, nextCursor: page.nextCursor };
        }}
      />
      <ExportDialog open={exporting} filter={filter} onClose={() => setExporting(false)} />
    </div>
  );
}

function Filters(p: { filter: journal.EventFilter }): JSX.Element {
  const f = p.filter;
  const [text, setText] = useState(f.q ?? '');
  const [from, setFrom] = useState(toLocalInput(f.fromTsMs));
  const [to, setTo] = useState(toLocalInput(f.toTsMs));
  const [refType, setRefType] = useState(f.refType ?? '');
  const [refId, setRefId] = useState(f.refId ?? '');
  const [source, setSource] = useState((f.sourceService ?? []).join(','));
  // A field follows the address when its applied value changes there (a link, the back button),
  // and keeps what the operator is typing otherwise.
  useEffect(() => setText(f.q ?? ''), [f.q]);
  useEffect(() => setFrom(toLocalInput(f.fromTsMs)), [f.fromTsMs]);
  useEffect(() => setTo(toLocalInput(f.toTsMs)), [f.toTsMs]);
  useEffect(() => setRefType(f.refType ?? ''), [f.refType]);
  useEffect(() => setRefId(f.refId ?? ''), [f.refId]);
  useEffect(() => setSource((f.sourceService ?? []).join(',')), [(f.sourceService ?? []).join(',')]);

  const objects = useResource((signal) => (can('access.config.read') ? hw.listAccessObjects({ signal }) : Promise.resolve(null)), []);
  const refs = f.ref ?? [];
  const objectRef = refs.find((r) => r.startsWith('access_object:')) ?? '';
  const personRef = refs.find((r) => r.startsWith('person:')) ?? '';
  const otherRefs = refs.filter((r) => r !== objectRef && r !== personRef);

  const apply = (e?: Event) => {
    e?.preventDefault();
    setQuery({
      q: text.trim() || null,
      fromTsMs: fromLocalInput(from),
      toTsMs: fromLocalInput(to),
      refType: refType.trim() || null,
      refId: refId.trim() || null,
      sourceService: source.split(',').map((x) => x.trim()).filter(Boolean),
      cursor: null,
      offset: null,
    });
  };
  const toggle = (k: 'category' | 'severity' | 'result', v: string) => {
    const have = new Set(f[k] ?? []);
    if (have.has(v)) have.delete(v);
    else have.add(v);
    setQuery({ [k]: [...have], cursor: null, offset: null });
  };
  const setRef = (prefix: string, value: string) => {
    const rest = refs.filter((r) => !r.startsWith(prefix));
    setQuery({ ref: value ? [...rest, value] : rest, cursor: null, offset: null });
  };
  const types = meta.value?.types ?? [];

  return (
    <form class="filters" id="journal-filters" onSubmit={apply}>
      <label>
        {t('journal.search')}
        <input type="search" id="journal-q" name="q" value={text} onInput={(e) => setText((e.target as HTMLInputElement).value)} />
      </label>
      <label>
        {t('journal.from')}
        <input type="datetime-local" id="journal-from" value={from} onInput={(e) => setFrom((e.target as HTMLInputElement).value)} />
      </label>
      <label>
        {t('journal.to')}
        <input type="datetime-local" id="journal-to" value={to} onInput={(e) => setTo((e.target as HTMLInputElement).value)} />
      </label>
      {(['category', 'severity', 'result'] as const).map((k) => (
        <fieldset key={k}>
          <legend>{t(`journal.col.${k}` as TextKey)}</legend>
          {(k === 'category' ? journal.CATEGORIES : k === 'severity' ? journal.SEVERITIES : journal.RESULTS).map((v) => (
            <label key={v}>
              <input type="checkbox" data-filter={`${k}:${v}`} checked={(f[k] ?? []).includes(v)} onChange={() => toggle(k, v)} /> {journalWord(k, v)}
            </label>
          ))}
        </fieldset>
      ))}
      <label>
        {t('journal.type')}
        <select id="journal-type" value={f.typeCode?.[0] ?? ''} onChange={(e) => setQuery({ typeCode: (e.target as HTMLSelectElement).value || null, cursor: null, offset: null })}>
          <option value="">{t('common.any')}</option>
          {types.map((ty) => {
            const code = ty.typeCode ?? ty.code ?? '';
            return (
              <option key={code} value={code}>
                {ty.titleRu ?? code}
              </option>
            );
          })}
        </select>
      </label>
      <label>
        {t('journal.object')}
        {objects.data ? (
          <select id="journal-object" value={objectRef} onChange={(e) => setRef('access_object:', (e.target as HTMLSelectElement).value)}>
            <option value="">{t('common.any')}</option>
            {objects.data.map((o) => (
              <option key={o.accessObjectId} value={`access_object:${o.accessObjectId}`}>
                {o.name}
              </option>
            ))}
          </select>
        ) : (
          <input id="journal-object" value={objectRef.slice('access_object:'.length)} placeholder={t('journal.idPlaceholder')} onChange={(e) => setRef('access_object:', (e.target as HTMLInputElement).value ? `access_object:${(e.target as HTMLInputElement).value}` : '')} />
        )}
      </label>
      <PersonFilter value={personRef} onChange={(v) => setRef('person:', v)} />
      <label>
        {t('journal.refType')}
        <input id="journal-ref-type" value={refType} size={12} onInput={(e) => setRefType((e.target as HTMLInputElement).value)} />
      </label>
      <label>
        {t('journal.refId')}
        <input id="journal-ref-id" value={refId} size={8} onInput={(e) => setRefId((e.target as HTMLInputElement).value)} />
      </label>
      <label>
        {t('journal.source')}
        <input id="journal-source" value={source} size={12} onInput={(e) => setSource((e.target as HTMLInputElement).value)} />
      </label>
      {otherRefs.length || f.mark?.length ? (
        <span class="inline">
          {otherRefs.map((r) => (
            <span key={r} class="mark">
              {r}{' '}
              <button type="button" aria-label={t('common.reset')} onClick={() => setQuery({ ref: refs.filter((x) => x !== r), cursor: null, offset: null })}>
                ×
              </button>
            </span>
          ))}
          {(f.mark ?? []).map((m) => (
            <span key={m} class="mark">
              #{m}{' '}
              <button type="button" aria-label={t('common.reset')} onClick={() => setQuery({ mark: (f.mark ?? []).filter((x) => x !== m), cursor: null, offset: null })}>
                ×
              </button>
            </span>
          ))}
        </span>
      ) : null}
      <span class="buttons">
        <button type="submit" class="primary" id="journal-apply">
          {t('common.search')}
        </button>
        <button type="button" onClick={() => navigate(f.archive ? href('journal', {}, { archive: f.archive }) : href('journal'))}>
          {t('common.reset')}
        </button>
      </span>
    </form>
  );
}

/** The person of the filter: chosen by name where the operator may read persons, else by number. */
function PersonFilter(p: { value: string; onChange: (ref: string) => void }): JSX.Element {
  const mayRead = can('iam.persons.read');
  const [wanted, setWanted] = useState(false);
  const persons = useResource(
    async (signal) => (await perm.listPersons({ signal })) ?? [],
    [],
    { enabled: mayRead && wanted },
  );
  const id = p.value.slice('person:'.length);
  const known = persons.data?.find((x) => String(x.personId) === id);
  const [text, setText] = useState('');
  useEffect(() => setText(known?.displayName ?? id), [p.value, known?.displayName]);
  const pick = (v: string) => {
    const s = v.trim();
    if (!s) return p.onChange('');
    const byName = persons.data?.find((x) => x.displayName === s);
    if (byName) return p.onChange(`person:${byName.personId}`);
    if (/^\d+$/.test(s)) return p.onChange(`person:${s}`);
  };
  return (
    <label>
      {t('journal.person')}
      <input
        id="journal-person"
        list={mayRead ? 'journal-persons' : undefined}
        value={text}
        placeholder={mayRead ? t('journal.personPlaceholder') : t('journal.idPlaceholder')}
        onFocus={() => setWanted(true)}
        onInput={(e) => setText((e.target as HTMLInputElement).value)}
        onChange={(e) => pick((e.target as HTMLInputElement).value)}
      />
      {mayRead ? (
        <datalist id="journal-persons">
          {(persons.data ?? []).map((x) => (
            <option key={x.personId} value={x.displayName ?? String(x.personId)} />
          ))}
        </datalist>
      ) : null}
    </label>
  );
}

function ExportDialog(p: { open: boolean; filter: journal.EventFilter; onClose: () => void }): JSX.Element | null {
  const [delimiter, setDelimiter] = useState<';' | ','>(';');
  const [mode, setMode] = useState<'localized' | 'raw'>('localized');
  const start = () => {
    const { archive: _a, refType, refId, mark: _m, ...rest } = p.filter;
    const body: journal.ExportBody = { ...rest, delimiter, valuesMode: mode };
    if (refType && refId) body.ref = [...(body.ref ?? []), `${refType}:${refId}`];
    const link = href('journal', {}, Object.fromEntries(Object.entries(p.filter).map(([k, v]) => [k, Array.isArray(v) ? v : String(v)])));
    void startJob({
      kind: 'journal.export',
      title: t('journal.exportJob'),
      link,
      run: async (progress, signal) => {
        const got = await apiClient().download('POST', journal.exportEvents.url({}), {
          body,
          signal,
          onProgress: (x) => progress({ done: x.received, total: x.total, unit: 'bytes' }),
        });
        const name = got.fileName ?? `journal-${Date.now()}.csv`;
        return { file: { url: URL.createObjectURL(got.blob), name, size: got.blob.size }, text: t('journal.exported', { size: formatSize(got.blob.size) }) };
      },
    });
    p.onClose();
  };
  return (
    <Confirm open={p.open} title={t('journal.export')} confirmLabel={t('journal.exportStart')} onCancel={p.onClose} onConfirm={start} id="export-dialog">
      <p>{t('journal.exportWhat', { max: formatNumber(50000) })}</p>
      <div class="filters">
        <label>
          {t('journal.delimiter')}
          <select value={delimiter} onChange={(e) => setDelimiter((e.target as HTMLSelectElement).value as ';' | ',')}>
            <option value=";">;</option>
            <option value=",">,</option>
          </select>
        </label>
        <label>
          {t('journal.values')}
          <select value={mode} onChange={(e) => setMode((e.target as HTMLSelectElement).value as 'localized' | 'raw')}>
            <option value="localized">{t('journal.values.localized')}</option>
            <option value="raw">{t('journal.values.raw')}</option>
          </select>
        </label>
      </div>
      <p class="muted">{t('journal.exportJobNote')}</p>
    </Confirm>
  );
}
