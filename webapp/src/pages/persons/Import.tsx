// The bulk import of persons: a CSV file, which column feeds what (saved and chosen again as import
// templates), a preview of the first rows with the refusal each would get where it can be known
// before sending, the import with its progress (a job: the operator may leave the page), and the
// outcome of every row (created, updated, or refused with the server's text), which can be saved.
import type { JSX } from 'preact';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { CARD_FORMATS, normalizeCardCode, type CardFormat } from '../../core/cardCode';
import { csvFile, decodeBytes, DELIMITERS, guessDelimiter, parseCsv, type Delimiter, type Encoding } from '../../core/csv';
import * as passes from '../../core/endpoints/passes';
import * as persons from '../../core/endpoints/persons';
import { formatNumber } from '../../core/format';
import { t } from '../../core/i18n';
import {
  buildOptions,
  buildRows,
  guessColumns,
  importInParts,
  outcomeText,
  prepare,
  rowProblem,
  type ColumnTarget,
  type ImportSettings,
  type Prepared,
} from '../../core/importPlan';
import { jobs, startJob, type Job } from '../../core/jobs';
import { FIELD_TYPES } from '../../core/personFields';
import { href, type PageProps } from '../../core/router';
import { can } from '../../core/session';
import { Outcome, useAction } from '../../ui/action';
import { Badge, ErrorNote, Loaded, Note, PageHead, Section } from '../../ui/common';
import { Options } from '../../ui/Options';
import { useResource } from '../../ui/resource';
import { DataTable, localPages, type Column } from '../../ui/Table';
import { invalidateDefinitions, invalidatePersons, loadDefinitions, PersonsTabs } from './shared';

const PREVIEW_ROWS = 20;
const JOB_KIND = 'persons.import';

interface Source {
  name: string;
  text: string;
  encoding: Encoding;
}

/** A file whose bytes are not UTF-8, until the operator says how to read it. */
interface Unread {
  name: string;
  bytes: Uint8Array;
}

const DEFAULTS: ImportSettings = { delimiter: ';', header: true, columns: {}, cardFormat: 'auto' };

/** The outcome of the last import of this tab, kept across pages with its job. */
const outcomes = new Map<number, { rows: persons.ImportRowResult[]; source: Prepared; names: string[] }>();

export default function Import(_p: PageProps): JSX.Element {
  const defs = useResource((signal) => loadDefinitions(signal), [], { enabled: can('iam.templates.read') });
  const [source, setSource] = useState<Source | null>(null);
  const [settings, setSettings] = useState<ImportSettings>(DEFAULTS);
  const [readError, setReadError] = useState<unknown>(null);
  const [unread, setUnread] = useState<Unread | null>(null);
  const prepared = useMemo(() => (source ? prepare(parseCsv(source.text, settings.delimiter), settings.header) : null), [source, settings.delimiter, settings.header]);

  const take = (name: string, text: string, encoding: Encoding) => {
    const delimiter = guessDelimiter(text);
    const p = prepare(parseCsv(text, delimiter), settings.header);
    setUnread(null);
    setSource({ name, text, encoding });
    setSettings((s) => ({ ...s, delimiter, columns: Object.keys(s.columns).length ? s.columns : guessColumns(p.headers, defs.data ?? []) }));
  };

  // The file's bytes decide: UTF-8 is read at once; other bytes wait for the operator's choice of
  // encoding, and nothing of the file is offered for import until then.
  const pick = async (file: File | undefined) => {
    if (!file) return;
    setReadError(null);
    setSource(null);
    setUnread(null);
    try {
      const bytes = new Uint8Array(await file.arrayBuffer());
      const text = decodeBytes(bytes, 'utf-8');
      if (text !== null) take(file.name, text, 'utf-8');
      else setUnread({ name: file.name, bytes });
    } catch (e) {
      setReadError(e);
    }
  };

  const myJobs = jobs.value.filter((j) => j.kind === JOB_KIND);
  return (
    <div class="page" id="page-import">
      <PageHead title={t('nav.import')} />
      <PersonsTabs />
      {myJobs.map((j) => (
        <ImportJob key={j.id} job={j} />
      ))}
      <Section title={t('imp.file')} id="import-file">
        <input type="file" id="import-input" aria-label={t('imp.file')} accept=".csv,.txt,text/csv" onChange={(e) => void pick((e.target as HTMLInputElement).files?.[0])} />
        {readError ? <ErrorNote error={readError} /> : null}
        {unread ? <EncodingChoice file={unread} onRead={(text, encoding) => take(unread.name, text, encoding)} /> : null}
        {source && prepared ? (
          <p class="muted" id="import-summary" data-encoding={source.encoding}>
            {t('imp.read', { name: source.name, rows: formatNumber(prepared.rows.length), cols: prepared.headers.length })}
            {source.encoding !== 'utf-8' ? ` ${t('imp.readAs', { encoding: t(`imp.encoding.${source.encoding}`) })}` : ''}
          </p>
        ) : unread ? null : (
          <p class="hint">{t('imp.fileHint')}</p>
        )}
        <TemplatePicker settings={settings} onPick={(s) => setSettings({ ...DEFAULTS, ...s })} />
      </Section>
      {prepared ? (
        <Loaded r={defs.error || !can('iam.templates.read') ? { ...defs, data: [], error: null } : defs}>
          {(d) => <Mapping prepared={prepared} settings={settings} defs={d} onChange={setSettings} sourceName={source!.name} />}
        </Loaded>
      ) : null}
    </div>
  );
}

const ENCODING_PREVIEW = 5;

/**
 * A file that is not UTF-8: said before anything is sent, with the names it holds when read as
 * Windows-1251, to be read so at the operator's word.
 */
function EncodingChoice(p: { file: Unread; onRead: (text: string, encoding: Encoding) => void }): JSX.Element {
  const encoding: Encoding = 'windows-1251';
  const text = useMemo(() => decodeBytes(p.file.bytes, encoding), [p.file]);
  const names = useMemo(() => {
    if (text === null) return [];
    const delimiter = guessDelimiter(text);
    const prep = prepare(parseCsv(text, delimiter), true);
    const rows = buildRows(prep, { ...DEFAULTS, delimiter, columns: guessColumns(prep.headers, []) });
    const named = rows.map((r) => r.displayName).filter(Boolean);
    // Without a name column the first cells show how the file reads.
    return (named.length ? named : prep.rows.map((r) => r.fields.filter(Boolean).join(' · '))).slice(0, ENCODING_PREVIEW);
  }, [text]);
  return (
    <div id="import-encoding">
      <Note kind="warn">{t('imp.notUtf8', { name: p.file.name })}</Note>
      {text === null ? (
        <p class="error">{t('imp.unreadableFile')}</p>
      ) : (
        <>
          <p>{t('imp.asEncoding', { encoding: t(`imp.encoding.${encoding}`) })}</p>
          <ul class="plain" id="import-encoding-preview">
            {names.map((n, i) => (
              <li key={i}>{n}</li>
            ))}
          </ul>
          <div class="buttons">
            <button type="button" class="primary" id="import-encoding-apply" onClick={() => p.onRead(text, encoding)}>
              {t('imp.readAsButton', { encoding: t(`imp.encoding.${encoding}`) })}
            </button>
          </div>
        </>
      )}
    </div>
  );
}

function TemplatePicker(p: { settings: ImportSettings; onPick: (s: ImportSettings) => void }): JSX.Element | null {
  const [refresh, setRefresh] = useState(0);
  const list = useResource((signal) => persons.listImportTemplates({ signal }), [refresh], { enabled: can('iam.templates.read') });
  const [name, setName] = useState('');
  const [chosen, setChosen] = useState('');
  const save = useAction();
  if (!can('iam.templates.read')) return null;
  const current = list.data?.find((x) => String(x.templateId) === chosen);
  return (
    <div class="inline" id="import-templates">
      <label>
        {t('imp.template')}{' '}
        <select
          id="import-template"
          value={chosen}
          onChange={(e) => {
            const id = (e.target as HTMLSelectElement).value;
            setChosen(id);
            const tpl = list.data?.find((x) => String(x.templateId) === id);
            if (tpl?.settings) p.onPick(tpl.settings as unknown as ImportSettings);
          }}
        >
          <Options items={(list.data ?? [])} value={(x) => x.templateId} label={(x) => x.name} none={t('adm.none')} />
        </select>
      </label>
      {can('iam.templates.add') ? (
        <>
          <input type="text" aria-label={t('imp.templateName')} placeholder={t('imp.templateName')} value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
          <button
            type="button"
            disabled={save.busy || !name.trim()}
            onClick={() =>
              void save.run(async () => {
                const x = await persons.createImportTemplate({ body: { name: name.trim(), settings: p.settings as unknown as Record<string, unknown> } });
                setRefresh((r) => r + 1);
                setChosen(String(x.templateId));
                setName('');
                return t('imp.templateSaved');
              })
            }
          >
            {t('imp.saveTemplate')}
          </button>
        </>
      ) : null}
      {current && can('iam.templates.full') ? (
        <button
          type="button"
          disabled={save.busy}
          onClick={() =>
            void save.run(async () => {
              await persons.updateImportTemplate({ params: { templateId: current.templateId }, body: { name: current.name, settings: p.settings as unknown as Record<string, unknown> } });
              setRefresh((r) => r + 1);
              return t('imp.templateSaved');
            })
          }
        >
          {t('imp.updateTemplate', { name: current.name })}
        </button>
      ) : null}
      <Outcome note={save.note} />
    </div>
  );
}

function targetValue(c: ColumnTarget | undefined): string {
  if (!c || c.kind === 'ignore') return 'ignore';
  if (c.kind === 'field') return `field:${c.name}`;
  return c.kind;
}

function Mapping(p: {
  prepared: Prepared;
  settings: ImportSettings;
  defs: persons.FieldDefinition[];
  onChange: (f: (prev: ImportSettings) => ImportSettings) => void;
  sourceName: string;
}): JSX.Element {
  const s = p.settings;
  const set = (patch: Partial<ImportSettings>) => p.onChange((prev) => ({ ...prev, ...patch }));
  const setCol = (h: string, c: ColumnTarget) => p.onChange((prev) => ({ ...prev, columns: { ...prev.columns, [h]: c } }));
  const fieldTemplates = useResource((signal) => persons.listFieldTemplates({ signal }), [], { enabled: can('iam.templates.read') });
  const idTemplates = useResource((signal) => passes.listIdentifierTemplates({ signal }), [], { enabled: can('iam.templates.read') });
  const rows = useMemo(() => buildRows(p.prepared, s), [p.prepared, s]);
  const problems = useMemo(() => rows.map((r) => rowProblem(r, s, p.defs)), [rows, s, p.defs]);
  const bad = problems.filter(Boolean).length;
  const fieldCols = Object.values(s.columns).filter((c): c is Extract<ColumnTarget, { kind: 'field' }> => c.kind === 'field');
  const noName = !Object.values(s.columns).some((c) => c.kind === 'name');
  const needsTemplate = fieldCols.length > 0 && !s.personFieldTemplateId;

  const setColumn = (h: string, v: string) => {
    let c: ColumnTarget;
    if (v === 'name' || v === 'card' || v === 'ignore') c = { kind: v };
    else if (v === 'new') c = { kind: 'field', name: h, dataType: 'string' };
    else c = { kind: 'field', name: v.slice('field:'.length) };
    setCol(h, c);
  };

  return (
    <>
      <Section title={t('imp.mapping')} id="import-mapping">
        <div class="filters">
          <label>
            {t('imp.delimiter')}
            <select value={s.delimiter} onChange={(e) => set({ delimiter: (e.target as HTMLSelectElement).value as Delimiter })}>
              <Options items={DELIMITERS} value={(d) => d} label={(d) => d === '\t' ? t('imp.tab') : d} />
            </select>
          </label>
          <label class="check-line">
            <input type="checkbox" checked={s.header} onChange={(e) => set({ header: (e.target as HTMLInputElement).checked })} /> {t('imp.header')}
          </label>
          <label>
            {t('card.format')}
            <select id="import-card-format" value={s.cardFormat || 'auto'} onChange={(e) => set({ cardFormat: (e.target as HTMLSelectElement).value as CardFormat })}>
              {CARD_FORMATS.map((f) => (
                <option key={f} value={f}>
                  {t(`card.format.${f}` as 'card.format.auto')}
                </option>
              ))}
            </select>
          </label>
        </div>
        <table class="data compact" id="import-columns">
          <thead>
            <tr>
              <th scope="col">{t('imp.column')}</th>
              <th scope="col">{t('imp.sample')}</th>
              <th scope="col">{t('imp.target')}</th>
            </tr>
          </thead>
          <tbody>
            {p.prepared.headers.map((h, i) => {
              const c = s.columns[h];
              const isNew = c?.kind === 'field' && !p.defs.some((d) => d.name.toLowerCase() === c.name.toLowerCase());
              return (
                <tr key={h} data-column={h}>
                  <th scope="row">{h}</th>
                  <td class="muted">
                    {p.prepared.rows
                      .slice(0, 3)
                      .map((r) => r.fields[i] ?? '')
                      .join(' · ')}
                  </td>
                  <td>
                    <select aria-label={t('imp.targetOf', { column: h })} data-target={h} value={isNew ? 'new' : targetValue(c)} onChange={(e) => setColumn(h, (e.target as HTMLSelectElement).value)}>
                      <option value="ignore">{t('imp.ignore')}</option>
                      <option value="name">{t('imp.toName')}</option>
                      <option value="card">{t('imp.toCard')}</option>
                      {p.defs.map((d) => (
                        <option key={d.fieldDefinitionId} value={`field:${d.name}`}>
                          {t('imp.toField', { name: d.name })}
                        </option>
                      ))}
                      {can('iam.templates.add') ? <option value="new">{t('imp.toNewField', { name: h })}</option> : null}
                    </select>
                    {isNew && c?.kind === 'field' ? (
                      <select
                        aria-label={t('fields.type')}
                        value={c.dataType ?? 'string'}
                        onChange={(e) => setCol(h, { ...c, dataType: (e.target as HTMLSelectElement).value })}
                      >
                        {FIELD_TYPES.map((x) => (
                          <option key={x} value={x}>
                            {t(`fields.type.${x}`)}
                          </option>
                        ))}
                      </select>
                    ) : null}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
        <div class="filters">
          {fieldCols.length ? (
            <label>
              {t('imp.personTemplate')}
              <select id="import-person-template" value={s.personFieldTemplateId ?? ''} onChange={(e) => set({ personFieldTemplateId: Number((e.target as HTMLSelectElement).value) || undefined })}>
                <Options items={(fieldTemplates.data ?? [])} value={(x) => x.templateId} label={(x) => x.name} none={t('adm.notSet')} />
              </select>
            </label>
          ) : null}
          {fieldCols.length ? (
            <label>
              {t('imp.externalId')}
              <select value={s.externalIdField ?? ''} onChange={(e) => set({ externalIdField: (e.target as HTMLSelectElement).value || undefined })}>
                <Options items={fieldCols} value={(c) => c.name} label={(c) => c.name} none={t('adm.none')} />
              </select>
            </label>
          ) : null}
          <label>
            {t('imp.identifierTemplate')}
            <select value={s.identifierTemplateId ?? ''} onChange={(e) => set({ identifierTemplateId: Number((e.target as HTMLSelectElement).value) || undefined })}>
              <Options items={(idTemplates.data ?? [])} value={(x) => x.templateId} label={(x) => x.name} none={t('imp.defaultCards')} />
            </select>
          </label>
          <label class="check-line">
            <input type="checkbox" checked={!!s.matchByCard} onChange={(e) => set({ matchByCard: (e.target as HTMLInputElement).checked })} /> {t('imp.matchByCard')}
          </label>
          <label class="check-line">
            <input type="checkbox" checked={!!s.allowEnumExtension} onChange={(e) => set({ allowEnumExtension: (e.target as HTMLInputElement).checked })} /> {t('imp.extendEnums')}
          </label>
        </div>
        {noName ? <Note kind="warn">{t('imp.noNameColumn')}</Note> : null}
        {needsTemplate ? <Note kind="warn">{t('imp.needsTemplate')}</Note> : null}
      </Section>
      <Section title={t('imp.preview')} id="import-preview">
        <p id="import-known" data-bad={bad}>
          {bad ? t('imp.knownProblems', { n: bad, total: formatNumber(rows.length) }) : t('imp.noKnownProblems', { total: formatNumber(rows.length) })} <span class="muted">{t('imp.serverDecides')}</span>
        </p>
        <table class="data compact" id="import-preview-rows">
          <thead>
            <tr>
              <th scope="col">{t('imp.line')}</th>
              <th scope="col">{t('persons.name')}</th>
              <th scope="col">{t('imp.cards')}</th>
              <th scope="col">{t('imp.fields')}</th>
              <th scope="col">{t('imp.problem')}</th>
            </tr>
          </thead>
          <tbody>
            {rows.slice(0, PREVIEW_ROWS).map((r, i) => (
              <tr key={i} data-line={p.prepared.rows[i]!.line} class={problems[i] ? 'bad-row' : undefined}>
                <td class="num">{p.prepared.rows[i]!.line}</td>
                <td>{r.displayName}</td>
                <td>
                  {(r.cards ?? [])
                    .map((c) => {
                      const n = normalizeCardCode(c, s.cardFormat);
                      return n.ok ? n.code : c;
                    })
                    .join(', ')}
                </td>
                <td>
                  {Object.entries(r.fields ?? {})
                    .filter(([, v]) => v)
                    .map(([k, v]) => `${k}: ${v}`)
                    .join('; ')}
                </td>
                <td class="error" data-problem>
                  {problems[i] ?? ''}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        <ImportButton rows={rows} settings={s} defs={p.defs} prepared={p.prepared} disabled={noName || needsTemplate || rows.length === 0} sourceName={p.sourceName} />
      </Section>
    </>
  );
}

function ImportButton(p: { rows: persons.ImportRow[]; settings: ImportSettings; defs: persons.FieldDefinition[]; prepared: Prepared; disabled: boolean; sourceName: string }): JSX.Element {
  const running = jobs.value.some((j) => j.kind === JOB_KIND && j.state === 'running');
  const start = () => {
    const rows = p.rows;
    const options = buildOptions(p.settings, rows, p.defs);
    const source = p.prepared;
    const names = rows.map((r) => r.displayName);
    let id = 0;
    void startJob({
      kind: JOB_KIND,
      title: t('imp.job', { name: p.sourceName, rows: formatNumber(rows.length) }),
      link: href('import'),
      run: async (progress, signal) => {
        id = jobs.value.find((j) => j.kind === JOB_KIND && j.state === 'running')?.id ?? 0;
        progress({ done: 0, total: rows.length, unit: 'rows' });
        const result = await importInParts(
          rows,
          options,
          (body, s) => persons.importPersons({ body, signal: s }),
          (x) => {
            progress({ done: x.done, total: x.total, unit: 'rows' });
            outcomes.set(id, { rows: x.result.rows, source, names });
          },
          signal,
        );
        invalidatePersons();
        if (result.fieldsCreated) invalidateDefinitions();
        outcomes.set(id, { rows: result.rows, source, names });
        const file = resultFile(result.rows, source, names);
        return {
          ok: result.errors === 0,
          text: t('imp.done', { created: result.created, updated: result.updated, errors: result.errors }),
          file: { url: URL.createObjectURL(file), name: `import-result-${Date.now()}.csv`, size: file.size },
        };
      },
    });
  };
  return (
    <div class="buttons">
      <button type="button" class="primary" id="import-start" disabled={p.disabled || running} onClick={start}>
        {t('imp.start', { rows: formatNumber(p.rows.length) })}
      </button>
    </div>
  );
}

function resultFile(rows: persons.ImportRowResult[], source: Prepared, names: string[]): Blob {
  return csvFile([
    [t('imp.line'), t('persons.name'), t('imp.status'), t('persons.id'), t('imp.message')],
    ...rows.map((r) => [source.rows[r.index]?.line, names[r.index], t(`imp.status.${r.status}` as 'imp.status.created'), r.personId, r.status === 'error' ? r.message : '']),
  ]);
}

function resultColumns(o: { source: Prepared; names: string[] }): Column<persons.ImportRowResult>[] {
  return [
    { id: 'line', title: t('imp.line'), width: '8em', className: 'num', cell: (r) => o.source.rows[r.index]?.line },
    { id: 'name', title: t('persons.name'), cell: (r) => (r.personId ? <a href={href('person', { personId: r.personId })}>{o.names[r.index]}</a> : o.names[r.index]) },
    {
      id: 'status',
      title: t('imp.status'),
      width: '9em',
      cell: (r) => (
        <span data-status={r.status}>
          <Badge tone={r.status === 'error' ? 'bad' : 'ok'}>{t(`imp.status.${r.status}` as 'imp.status.created')}</Badge>
        </span>
      ),
    },
    { id: 'message', title: t('imp.message'), fixed: true, cell: (r) => (r.status === 'error' ? outcomeText(r) : '') },
  ];
}

/** A running or finished import: its progress and counts, then every row's outcome (drawn once, at the end, a page at a time). */
function ImportJob(p: { job: Job }): JSX.Element {
  const j = p.job;
  const [onlyErrors, setOnlyErrors] = useState(false);
  const [, tick] = useState(0);
  useEffect(() => tick((x) => x + 1), [j.progress?.done]);
  const o = outcomes.get(j.id);
  const done = j.progress?.done ?? 0;
  const total = j.progress?.total ?? 0;
  const shown = useMemo(() => (o?.rows ?? []).filter((r) => !onlyErrors || r.status === 'error'), [o, onlyErrors, j.state]);
  return (
    <Section title={j.title} id="import-job" class={`job-${j.state}`}>
      <div class="meter" data-state={j.state}>
        <span>{t(`jobs.${j.state}` as 'jobs.running')}</span>
        <progress id="import-progress" max={total || 1} value={done} data-done={done} data-total={total} />
        <span id="import-progress-text">{t('imp.progress', { done: formatNumber(done), total: formatNumber(total) })}</span>
      </div>
      {j.state === 'failed' ? <ErrorNote error={j.error} /> : null}
      {j.result?.text ? (
        <p id="import-result" class={j.result.ok ? 'ok-text' : 'notice'}>
          {j.result.text}{' '}
          {j.result.file ? (
            <a href={j.result.file.url} download={j.result.file.name} id="import-download">
              {t('imp.download')}
            </a>
          ) : null}
        </p>
      ) : null}
      {o && j.state === 'running' ? (
        <p class="muted" id="import-so-far">
          {t('imp.soFar', {
            created: o.rows.filter((r) => r.status === 'created').length,
            updated: o.rows.filter((r) => r.status === 'updated').length,
            errors: o.rows.filter((r) => r.status === 'error').length,
          })}
        </p>
      ) : null}
      {o && j.state !== 'running' ? (
        <>
          <label class="check-line">
            <input type="checkbox" checked={onlyErrors} onChange={(e) => setOnlyErrors((e.target as HTMLInputElement).checked)} /> {t('imp.onlyErrors')}
          </label>
          <DataTable
            id="import-rows"
            caption={t('imp.status')}
            columns={resultColumns(o)}
            rowKey={(r) => String(r.index)}
            load={localPages(shown)}
            deps={[shown]}
            pageSize={50}
            pageSizes={[50, 200]}
          />
        </>
      ) : null}
    </Section>
  );
}
