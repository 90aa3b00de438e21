// The access policies the permissions API holds, one kind per tab: conditions, anti-passback
// perimeters, quota rules, presence zones and routes. Each policy with its settings and the access
// objects bound to it by their functional tags; a perimeter and a zone with who the access runtime
// has inside now, and the reset of one person or of all (confirmed, journaled by the server).
import type { ComponentChildren, JSX } from 'preact';
import { useState } from 'preact/hooks';
import * as policies from '../../core/endpoints/policies';
import { formatDateTime } from '../../core/format';
import { t, type TextKey } from '../../core/i18n';
import { href, type PageProps } from '../../core/router';
import { can } from '../../core/session';
import type { Rule } from '../../core/validate';
import { Outcome } from '../../ui/action';
import { Loaded, Note, PageHead, Section } from '../../ui/common';
import { CheckField, Form, SelectField, TextField, useForm } from '../../ui/Form';
import { CancelButton, useConfirmed } from '../../ui/confirmed';
import { EditorSection, RowActions, RowCommand, useEditing } from '../../ui/EditorSection';
import { useResource } from '../../ui/resource';
import { loadConfig, loadTags } from '../access/shared';
import { TagPrefixes } from './TagPrefixes';
import { personsById } from '../persons/shared';

type Kind = 'perimeter' | 'zone' | 'condition' | 'quota' | 'route';

interface Setting {
  name: string;
  label: TextKey;
  kind: 'text' | 'int' | 'bool' | 'choice';
  options?: readonly string[];
}

interface KindDef {
  title: TextKey;
  right: string;
  list: (signal: AbortSignal) => Promise<PolicyRow[]>;
  /** Perimeters take their name from the operator; the others make it from the label. */
  namedByOperator: boolean;
  settings: Setting[];
  create: (v: Record<string, unknown>) => Promise<unknown>;
  put: (name: string, v: Record<string, unknown>) => Promise<unknown>;
  remove: (name: string) => Promise<unknown>;
  tagKind: policies.PolicyKind;
}

type PolicyRow = { name: string; label?: string; [k: string]: unknown };

const sec = (name: string, label: TextKey): Setting => ({ name, label, kind: 'int' });
const text = (name: string, label: TextKey): Setting => ({ name, label, kind: 'text' });
const LABEL = text('label', 'pol.label');
const DESCRIPTION = text('description', 'pol.description');

/** The calls of one kind's routes: list, create, put by name, delete by name. */
type Call = (args: { params?: { name: string }; body?: unknown; signal?: AbortSignal }) => Promise<unknown>;
function routesOf(list: unknown, create: unknown, put: unknown, remove: unknown): Pick<KindDef, 'list' | 'create' | 'put' | 'remove'> {
  const [l, c, u, r] = [list, create, put, remove] as Call[];
  return {
    list: (signal) => l!({ signal }) as Promise<PolicyRow[]>,
    create: (v) => c!({ body: v }),
    put: (name, v) => u!({ params: { name }, body: v }),
    remove: (name) => r!({ params: { name } }),
  };
}

const KINDS: Record<Kind, KindDef> = {
  perimeter: {
    title: 'pol.kind.perimeter',
    right: 'access.config',
    namedByOperator: true,
    settings: [
      { name: 'mode', label: 'pol.mode', kind: 'choice', options: ['hard', 'soft'] },
      sec('repeatEntryCooldownSec', 'pol.repeatEntryCooldownSec'),
      sec('autoClearAfterSec', 'pol.autoClearAfterSec'),
      { name: 'denyInternalExit', label: 'pol.denyInternalExit', kind: 'bool' },
    ],
    ...routesOf(policies.listPerimeters, policies.createPerimeter, policies.putPerimeter, policies.deletePerimeter),
    tagKind: 'perimeter',
  },
  zone: {
    title: 'pol.kind.zone',
    right: 'iam.passes',
    namedByOperator: false,
    settings: [LABEL, sec('timeoutSec', 'pol.timeoutSec'), DESCRIPTION],
    ...routesOf(policies.listZones, policies.createZone, policies.putZone, policies.deleteZone),
    tagKind: 'zone',
  },
  condition: {
    title: 'pol.kind.condition',
    right: 'access.config',
    namedByOperator: false,
    settings: [
      LABEL,
      sec('ttlSec', 'pol.ttlSec'),
      { name: 'setOn', label: 'pol.setOn', kind: 'choice', options: ['passage', 'in', 'out'] },
      { name: 'clearOn', label: 'pol.clearOn', kind: 'choice', options: ['never', 'passage', 'in', 'out'] },
      DESCRIPTION,
    ],
    ...routesOf(policies.listConditions, policies.createCondition, policies.putCondition, policies.deleteCondition),
    tagKind: 'condition',
  },
  quota: {
    title: 'pol.kind.quota',
    right: 'iam.passes',
    namedByOperator: false,
    settings: [LABEL, sec('graceSec', 'pol.graceSec'), DESCRIPTION],
    ...routesOf(policies.listQuotaRules, policies.createQuotaRule, policies.putQuotaRule, policies.deleteQuotaRule),
    tagKind: 'quota',
  },
  route: {
    title: 'pol.kind.route',
    right: 'iam.passes',
    namedByOperator: false,
    settings: [LABEL, sec('maxDurationSec', 'pol.maxDurationSec'), DESCRIPTION],
    ...routesOf(policies.listRoutes, policies.createRoute, policies.putRoute, policies.deleteRoute),
    tagKind: 'route',
  },
};
const ORDER: Kind[] = ['perimeter', 'zone', 'condition', 'quota', 'route'];

export default function Policies(p: PageProps): JSX.Element {
  const offered = ORDER.filter((k) => can(`${KINDS[k].right}.read`));
  const asked = p.query.get('kind') as Kind | null;
  const kind = asked && offered.includes(asked) ? asked : offered[0]!;
  return (
    <div class="page" id="page-policies">
      <PageHead title={t('nav.policies')} />
      <nav class="tabs" aria-label={t('nav.policies')}>
        {offered.map((k) => (
          <a key={k} href={href('policies', {}, { kind: k })} data-tab={k} aria-current={k === kind ? 'page' : undefined}>
            {t(KINDS[k].title)}
          </a>
        ))}
      </nav>
      <KindPage key={kind} kind={kind} focus={p.query.get('name') ?? undefined} />
    </div>
  );
}

function KindPage(p: { kind: Kind; focus?: string }): JSX.Element {
  const def = KINDS[p.kind];
  const [refresh, setRefresh] = useState(0);
  const list = useResource((signal) => def.list(signal), [refresh]);
  const bound = useResource(async (signal) => {
    const m = await loadConfig(signal);
    const tags = await loadTags(m.objects, signal);
    const out = new Map<string, { id: number; name: string; binding: string }[]>();
    for (const o of m.objects) {
      for (const tag of tags.get(o.accessObjectId) ?? []) {
        const x = policies.policyOfTag(tag);
        if (x?.kind !== def.tagKind || !x.name) continue;
        out.set(x.name, [...(out.get(x.name) ?? []), { id: o.accessObjectId, name: o.name, binding: x.prefix }]);
      }
    }
    return out;
  }, [p.kind], { enabled: can('access.config.read') });
  const ed = useEditing<PolicyRow>();
  const removal = useConfirmed<PolicyRow>({
    question: (x) => t('pol.askDelete', { name: x.label || x.name }),
    run: async (x) => {
      await def.remove(x.name);
      reload();
      return t('pol.deleted', { name: x.name });
    },
  });
  const reload = () => setRefresh((r) => r + 1);
  return (
    <>
      <EditorSection
        title={t(def.title)}
        id="policies"
        newId="policy-new"
        newLabel={t('pol.new')}
        mayAdd={can(`${def.right}.add`)}
        editing={ed}
        keyOf={(x) => x.name}
        onSaved={reload}
        note={removal.note}
        form={(x, done, cancel) => <PolicyForm def={def} row={x} onDone={done} onCancel={cancel} />}
      >
        <p class="hint">{t(`pol.about.${p.kind}` as TextKey)}</p>
        <Loaded r={list}>
          {(l) =>
            !l?.length ? (
              <p class="muted">{t('pol.none')}</p>
            ) : (
              <table class="data" id="policy-list">
                <thead>
                  <tr>
                    <th scope="col">{t('pol.name')}</th>
                    {def.settings.map((s) => (
                      <th key={s.name} scope="col">
                        {t(s.label)}
                      </th>
                    ))}
                    <th scope="col">{t('pol.objects')}</th>
                    <th scope="col" />
                  </tr>
                </thead>
                <tbody>
                  {l.map((row) => (
                    <tr key={row.name} data-policy={row.name} class={row.name === p.focus ? 'focused' : undefined}>
                      <td>
                        <a href={href('policies', {}, { kind: p.kind, name: row.name })}>{row.name}</a>
                      </td>
                      {def.settings.map((s) => (
                        <td key={s.name}>{shownSetting(s, row[s.name])}</td>
                      ))}
                      <td>
                        {(bound.data?.get(row.name) ?? []).map((o, i) => (
                          <span key={`${o.id}-${o.binding}`}>
                            {i ? ', ' : ''}
                            <a href={href('aocfg.object', { accessObjectId: o.id })}>{o.name}</a>
                            {p.kind === 'condition' ? <span class="muted"> ({t(`pol.binding.${o.binding.replace(/:$/, '')}` as TextKey)})</span> : null}
                          </span>
                        ))}
                      </td>
                      <td class="actions">
                        <RowActions may={can(`${def.right}.full`)} onEdit={() => ed.edit(row)} onDelete={() => removal.ask(row)} />
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )
          }
        </Loaded>
        <p class="hint">{t('pol.tagsHint')}</p>
        <TagPrefixes prefixes={policies.POLICY_TAGS[def.tagKind]} />
      </EditorSection>
      {p.focus && (p.kind === 'perimeter' || p.kind === 'zone') ? <Occupancy kind={p.kind} name={p.focus} /> : null}
      {removal.dialog}
    </>
  );
}

function shownSetting(s: Setting, v: unknown): ComponentChildren {
  if (v === undefined || v === null || v === '') return '';
  if (s.kind === 'bool') return v ? t('adm.yes') : t('adm.no');
  if (s.kind === 'choice') return t(`pol.opt.${String(v)}` as TextKey);
  if (s.kind === 'int') return t('pol.seconds', { n: Number(v) });
  return String(v);
}

function PolicyForm(p: { def: KindDef; row?: PolicyRow; onDone: () => void; onCancel: () => void }): JSX.Element {
  const initial: Record<string, unknown> = { name: p.row?.name ?? '' };
  const rules: Record<string, Rule> = {};
  for (const s of p.def.settings) {
    const v = p.row?.[s.name];
    initial[s.name] = s.kind === 'bool' ? Boolean(v) : v === undefined || v === null ? (s.kind === 'choice' ? s.options![0] : '') : String(v);
    if (s.kind === 'int') rules[s.name] = { integer: true, min: 0 };
  }
  if (p.def.namedByOperator && !p.row) rules.name = { required: true };
  if (!p.def.namedByOperator && !p.row) rules.label = { required: true };
  const form = useForm<Record<string, unknown>>({
    initial,
    rules,
    submit: (v) => {
      const body: Record<string, unknown> = {};
      for (const s of p.def.settings) {
        const x = v[s.name];
        if (s.kind === 'int') {
          if (x !== '') body[s.name] = Number(x);
        } else body[s.name] = s.kind === 'bool' ? Boolean(x) : String(x ?? '').trim();
      }
      if (p.row) return p.def.put(p.row.name, body);
      if (p.def.namedByOperator) return p.def.create({ ...body, name: String(v.name).trim() });
      return p.def.create(body);
    },
    onDone: p.onDone,
  });
  return (
    <Form
      form={form}
      id="policy-form"
      submitLabel={p.row ? t('form.save') : t('pol.create')}
      extraButtons={<CancelButton onClick={p.onCancel} />}
    >
      {p.def.namedByOperator && !p.row ? <TextField form={form} name="name" label={t('pol.name')} id="policy-name" /> : null}
      {!p.def.namedByOperator && !p.row ? <p class="hint">{t('pol.nameFromLabel')}</p> : null}
      <div class="form-row">
        {p.def.settings.map((s) =>
          s.kind === 'bool' ? (
            <CheckField key={s.name} form={form} name={s.name} label={t(s.label)} />
          ) : s.kind === 'choice' ? (
            <SelectField key={s.name} form={form} name={s.name} label={t(s.label)} options={(s.options ?? []).map((o) => ({ value: o, label: t(`pol.opt.${o}` as TextKey) }))} />
          ) : (
            <TextField key={s.name} form={form} name={s.name} label={t(s.label)} type={s.kind === 'int' ? 'number' : 'text'} id={`policy-${s.name}`} />
          ),
        )}
      </div>
    </Form>
  );
}

/** Who the access runtime has inside a perimeter or a zone, with the resets. */
function Occupancy(p: { kind: 'perimeter' | 'zone'; name: string }): JSX.Element {
  const [refresh, setRefresh] = useState(0);
  const may = can('access.runtime.read');
  const list = useResource(
    (signal, background) =>
      p.kind === 'perimeter'
        ? policies.apbOccupancy({ signal, background, query: { perimeter: p.name } })
        : policies.presenceOccupancy({ signal, background, query: { zone: p.name } }),
    [p.kind, p.name, refresh],
    { enabled: may, pollMs: 15_000 },
  );
  const names = useResource((signal) => personsById((list.data?.items ?? []).map((x) => x.personId), signal), [list.data], {
    enabled: can('iam.persons.read') && !!list.data,
  });
  const mayReset = can('access.runtime.full');
  const reset = useConfirmed<{ personId?: number; label: string }>({
    question: (x) => t(p.kind === 'perimeter' ? 'pol.askResetApb' : 'pol.askResetZone', { who: x.label, name: p.name }),
    detail: () => t('pol.resetNote'),
    run: async ({ personId }) => {
      if (p.kind === 'perimeter') await policies.apbReset({ body: { perimeter: p.name, personId: personId ?? 0, reason: 'manual' } });
      else await policies.presenceReset({ body: { zone: p.name, personId, reason: 'manual' } });
      setRefresh((r) => r + 1);
      return t('pol.resetDone');
    },
  });
  return (
    <Section
      title={t(p.kind === 'perimeter' ? 'pol.apbState' : 'pol.presenceState', { name: p.name })}
      id="occupancy"
      actions={
        mayReset ? (
          <button type="button" class="danger" id="occupancy-reset-all" onClick={() => reset.ask({ label: t('pol.everyone') })}>
            {t('pol.resetAll')}
          </button>
        ) : null
      }
    >
      {!may ? (
        <Note kind="warn">{t('common.noRight', { what: t('pol.occupancy') })}</Note>
      ) : (
        <Loaded r={list}>
          {(l) =>
            !l.items.length ? (
              <p class="muted" id="occupancy-empty">
                {t('pol.nobodyInside')}
              </p>
            ) : (
              <table class="data" id="occupancy-list">
                <thead>
                  <tr>
                    <th scope="col">{t('pass.person')}</th>
                    <th scope="col">{t('pol.since')}</th>
                    <th scope="col" />
                  </tr>
                </thead>
                <tbody>
                  {l.items.map((x) => {
                    const who = names.data?.get(x.personId)?.displayName || t('pol.personNo', { id: x.personId });
                    return (
                      <tr key={x.personId} data-person={x.personId}>
                        <td>{can('iam.persons.read') ? <a href={href('person', { personId: x.personId })}>{who}</a> : who}</td>
                        <td>{formatDateTime(x.enteredAt)}</td>
                        <td>
                          <RowCommand may={mayReset} label={t('pol.reset')} action="reset" onClick={() => reset.ask({ personId: x.personId, label: who })} />
                        </td>
                      </tr>
                    );
                  })}
                </tbody>
              </table>
            )
          }
        </Loaded>
      )}
      <Outcome note={reset.note} />
      {reset.dialog}
    </Section>
  );
}
