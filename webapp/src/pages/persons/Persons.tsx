// The persons: a search by name and by up to three custom fields (each with its field's own
// input), saved searches, and the list of what matches, paged; a row opens the person's card.
//
// The permissions API answers every person at once and searches only by custom fields (the ids of
// the persons whose values match all conditions), so the list is read once per tab into its
// worker, which searches it by name and state and cuts the pages (core/personsSource.ts). The
// first rows show as soon as they arrive; the count, the search and the other orders follow once
// the whole list is in.
import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import * as persons from '../../core/endpoints/persons';
import { formatNumber } from '../../core/format';
import { t } from '../../core/i18n';
import { canonicalFieldValue } from '../../core/personFields';
import { href, navigate, setQuery, type PageProps } from '../../core/router';
import { can } from '../../core/session';
import { Outcome, useAction } from '../../ui/action';
import { Badge, ErrorNote, ListHead, Loaded } from '../../ui/common';
import { Options } from '../../ui/Options';
import { useResource } from '../../ui/resource';
import { DataTable, type Column } from '../../ui/Table';
import { loadPersonList, onPersonListProgress, queryPersons, readPersonListEarly, type ListProgress } from '../../core/personsSource';
import { FieldInput, kindWord, loadDefinitions, PersonsTabs } from './shared';

// The list is asked for as soon as this page's code arrives, before the page is drawn.
readPersonListEarly();

export const STATE_TONE = { active: 'ok', suspended: 'warn', archived: 'off' } as const;

export function PersonState(p: { state: persons.PersonState }): JSX.Element {
  return (
    <Badge tone={STATE_TONE[p.state] ?? 'off'}>
      {t(`person.state.${p.state}` as 'person.state.active')}
    </Badge>
  );
}

interface Cond {
  fieldDefinitionId: number;
  value: string;
}

/** Conditions in the address: "id:value" each. */
function condsOf(q: URLSearchParams): Cond[] {
  return q
    .getAll('c')
    .map((s) => {
      const i = s.indexOf(':');
      return { fieldDefinitionId: Number(s.slice(0, i)), value: s.slice(i + 1) };
    })
    .filter((c) => c.fieldDefinitionId > 0)
    .slice(0, 3);
}

export default function Persons(p: PageProps): JSX.Element {
  const [refresh, setRefresh] = useState(0);
  const index = useResource((signal) => loadPersonList(refresh > 0, signal), [refresh]);
  // How the rest of the list comes in after its first rows.
  const [arriving, setArriving] = useState<ListProgress | null>(null);
  useEffect(() => onPersonListProgress(setArriving), []);
  const mayFields = can('iam.templates.read');
  const defs = useResource((signal) => loadDefinitions(signal), [], { enabled: mayFields });
  const searches = useResource((signal) => persons.listSearchTemplates({ signal }), [refresh], { enabled: mayFields });
  const [name, setName] = useState(p.query.get('q') ?? '');
  const state = p.query.get('state') ?? '';
  const applied = condsOf(p.query);
  const [conds, setConds] = useState<Cond[]>(applied);
  const [matched, setMatched] = useState<{ key: string; ids: number[] } | null>(null);
  const [searchError, setSearchError] = useState<unknown>(null);
  const appliedKey = applied.map((c) => `${c.fieldDefinitionId}:${c.value}`).join('|');

  // The name search follows the typing; the address keeps it for the back button and a reload.
  useEffect(() => {
    const h = setTimeout(() => setQuery({ q: name.trim() || null }, { quiet: true }), 250);
    return () => clearTimeout(h);
  }, [name]);

  // Field conditions are the server's: the ids of the persons matching all of them.
  useEffect(() => {
    if (!applied.length) {
      setMatched(null);
      return;
    }
    const abort = new AbortController();
    setSearchError(null);
    persons.searchByFields({ body: { conditions: applied }, signal: abort.signal }).then(
      (r) => setMatched({ key: appliedKey, ids: r.personIds }),
      (e) => !abort.signal.aborted && setSearchError(e),
    );
    return () => abort.abort();
  }, [appliedKey]);

  const search = (e?: Event) => {
    e?.preventDefault();
    const list = conds.filter((c) => c.fieldDefinitionId > 0 && c.value.trim() !== '');
    setQuery({ q: name.trim() || null, c: list.map((c) => `${c.fieldDefinitionId}:${c.value}`) });
  };

  return (
    <div class="page" id="page-persons">
      <ListHead title={t('nav.persons')} add={{ may: can('iam.persons.add'), id: 'person-new', label: t('persons.new'), href: href('person.new') }} onRefresh={() => setRefresh((r) => r + 1)} />
      <PersonsTabs />
      <form class="filters" id="persons-search" onSubmit={search}>
        <label>
          {t('persons.byName')}
          <input type="search" id="persons-q" value={name} autoComplete="off" onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        </label>
        <label>
          {t('persons.state')}
          <select id="persons-state" value={state} onChange={(e) => setQuery({ state: (e.target as HTMLSelectElement).value || null })}>
            <option value="">{t('common.all')}</option>
            {persons.PERSON_STATES.map((s) => (
              <option key={s} value={s}>
                {t(`person.state.${s}` as 'person.state.active')}
              </option>
            ))}
          </select>
        </label>
        {mayFields && defs.data ? (
          <Conditions defs={defs.data} conds={conds} onChange={setConds} />
        ) : null}
        <button type="submit" id="persons-apply">
          {t('common.search')}
        </button>
        {mayFields && searches.data ? (
          <SavedSearches list={searches.data} conds={conds} onPick={(c) => (setConds(c), setQuery({ c: c.map((x) => `${x.fieldDefinitionId}:${x.value}`) }))} onSaved={() => setRefresh((r) => r + 1)} />
        ) : null}
      </form>
      {searchError ? <ErrorNote error={searchError} /> : null}
      <Loaded r={index}>
        {(ix) => {
          const now = arriving && arriving.load === ix.load ? arriving : ix;
          return (
            <>
              {now.failed ? <ErrorNote error={now.failed} /> : null}
              <PersonTable
                total={now.total}
                complete={now.complete}
                version={index.at ?? 0}
                name={name}
                state={state}
                matched={applied.length ? (matched?.key === appliedKey ? matched.ids : undefined) : null}
              />
            </>
          );
        }}
      </Loaded>
    </div>
  );
}

function PersonTable(p: { total: number; complete: boolean; version: number; name: string; state: string; matched: number[] | null | undefined }): JSX.Element {
  const [found, setFound] = useState<number | null>(null);
  const columns: Column<persons.Person>[] = [
    {
      id: 'name',
      title: t('persons.name'),
      fixed: true,
      sortKey: 'name',
      cell: (x) => <a href={href('person', { personId: x.personId })}>{persons.personName(x)}</a>,
    },
    { id: 'state', title: t('persons.state'), sortKey: 'state', width: '10em', cell: (x) => <PersonState state={x.state} /> },
    { id: 'kind', title: t('persons.kind'), width: '10em', cell: (x) => kindWord(x.kind) },
    { id: 'escort', title: t('persons.escort'), width: '12em', cell: (x) => (x.requiresEscort ? t('person.requiresEscort') : x.canEscort ? t('person.canEscort') : '') },
    { id: 'id', title: t('persons.id'), width: '7em', className: 'num', sortKey: 'id', cell: (x) => x.personId, hidden: true },
  ];
  // A search by fields still on its way: the list waits for its answer.
  if (p.matched === undefined) return <p class="muted">{t('app.loading')}</p>;
  return (
    <>
      <p class="muted" id="persons-count" data-count={p.complete ? (found ?? '') : ''} data-complete={String(p.complete)}>
        {!p.complete
          ? t('persons.arriving', { n: p.total, shown: formatNumber(p.total) })
          : found === null
            ? ''
            : t('persons.found', { n: found, shown: formatNumber(found), total: formatNumber(p.total) })}
      </p>
      <DataTable
        id="persons"
        caption={t('nav.persons')}
        columns={columns}
        rowKey={(x) => String(x.personId)}
        load={async (q, signal) => {
          const page = await queryPersons({ name: p.name, state: p.state, ids: p.matched, offset: q.offset, limit: q.limit, sort: q.sort }, signal);
          setFound(page.total);
          return page;
        }}
        deps={[p.name, p.state, p.matched, p.version]}
        refresh={p.complete ? 1 : 0}
        pageSize={50}
        pageSizes={[50, 100, 200]}
        onActivate={(x) => navigate(href('person', { personId: x.personId }))}
        empty={t('persons.none')}
      />
    </>
  );
}

function Conditions(p: { defs: persons.FieldDefinition[]; conds: Cond[]; onChange: (c: Cond[]) => void }): JSX.Element {
  const list = p.conds.length ? p.conds : [{ fieldDefinitionId: 0, value: '' }];
  const set = (i: number, c: Cond) => p.onChange(list.map((x, j) => (j === i ? c : x)));
  return (
    <fieldset class="conditions" id="persons-fields">
      <legend>{t('persons.byFields')}</legend>
      {list.map((c, i) => {
        const def = p.defs.find((d) => d.fieldDefinitionId === c.fieldDefinitionId);
        const bad = def && c.value.trim() ? canonicalFieldValue(c.value, def) : null;
        return (
          <span class="inline" key={i} data-condition={i}>
            <select
              aria-label={t('persons.field')}
              value={c.fieldDefinitionId || ''}
              onChange={(e) => set(i, { fieldDefinitionId: Number((e.target as HTMLSelectElement).value), value: '' })}
            >
              <option value="">{t('persons.chooseField')}</option>
              {p.defs
                .filter((d) => d.fieldDefinitionId === c.fieldDefinitionId || !list.some((x) => x.fieldDefinitionId === d.fieldDefinitionId))
                .map((d) => (
                  <option key={d.fieldDefinitionId} value={d.fieldDefinitionId}>
                    {d.name}
                  </option>
                ))}
            </select>
            {def ? (
              <FieldInput id={`cond-${i}`} def={def} value={c.value} label={def.name} invalid={bad?.ok === false} onInput={(v) => set(i, { ...c, value: v })} />
            ) : null}
            {bad && !bad.ok ? <small class="field-error">{bad.error}</small> : null}
            <button type="button" class="link" onClick={() => p.onChange(list.filter((_, j) => j !== i))} aria-label={t('persons.dropCondition')}>
              ×
            </button>
          </span>
        );
      })}
      {list.length < 3 ? (
        <button type="button" class="link" id="persons-add-condition" onClick={() => p.onChange([...list, { fieldDefinitionId: 0, value: '' }])}>
          {t('persons.addCondition')}
        </button>
      ) : null}
    </fieldset>
  );
}

function SavedSearches(p: { list: persons.SearchTemplate[]; conds: Cond[]; onPick: (c: Cond[]) => void; onSaved: () => void }): JSX.Element {
  const [name, setName] = useState('');
  const save = useAction();
  const usable = p.conds.filter((c) => c.fieldDefinitionId > 0 && c.value.trim());
  return (
    <span class="inline saved-searches">
      {p.list.length ? (
        <select
          aria-label={t('persons.savedSearches')}
          value=""
          onChange={(e) => {
            const s = p.list.find((x) => x.searchTemplateId === Number((e.target as HTMLSelectElement).value));
            if (s) p.onPick(s.conditions);
          }}
        >
          <Options items={p.list} value={(s) => s.searchTemplateId} label={(s) => s.name} none={t('persons.savedSearches')} />
        </select>
      ) : null}
      {usable.length && can('iam.templates.add') ? (
        <>
          <input type="text" placeholder={t('persons.searchName')} aria-label={t('persons.searchName')} value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
          <button
            type="button"
            disabled={save.busy || !name.trim()}
            onClick={() =>
              void save.run(async () => {
                await persons.createSearchTemplate({ body: { name: name.trim(), conditions: usable } });
                setName('');
                p.onSaved();
                return t('persons.searchSaved');
              })
            }
          >
            {t('persons.saveSearch')}
          </button>
          <Outcome note={save.note} />
        </>
      ) : null}
    </span>
  );
}
