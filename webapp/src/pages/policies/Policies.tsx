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
import { Outcome, useAction } from '../../ui/action';
import { Confirm, Loaded, Note, PageHead, Section } from '../../ui/common';
import { CheckField, Form, SelectField, TextField, useForm } from '../../ui/Form';
import { useResource } from '../../ui/resource';
import { loadConfig, loadTags } from '../access/shared';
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

const KINDS: Record<Kind, KindDef> = {
  perimeter: {
    title: 'pol.kind.perimeter',
    right: 'access.config',
    list: (signal) => policies.listPerimeters({ signal }) as Promise<PolicyRow[]>,
    namedByOperator: true,
    settings: [
      { name: 'mode', label: 'pol.mode', kind: 'choice', options: ['hard', 'soft'] },
      sec('repeatEntryCooldownSec', 'pol.repeatEntryCooldownSec'),
      sec('autoClearAfterSec', 'pol.autoClearAfterSec'),
      { name: 'denyInternalExit', label: 'pol.denyInternalExit', kind: 'bool' },
    ],
    create: (v) => policies.createPerimeter({ body: v as unknown as policies.Perimeter }),
    put: (name, v) => policies.putPerimeter({ params: { name }, body: v }),
    remove: (name) => policies.deletePerimeter({ params: { name } }),
    tagKind: 'perimeter',
  },
  zone: {
    title: 'pol.kind.zone',
    right: 'iam.passes',
    list: (signal) => policies.listZones({ signal }) as Promise<PolicyRow[]>,
    namedByOperator: false,
    settings: [{ name: 'label', label: 'pol.label', kind: 'text' }, sec('timeoutSec', 'pol.timeoutSec'), { name: 'description', label: 'pol.description', kind: 'text' }],
    create: (v) => policies.createZone({ body: v }),
    put: (name, v) => policies.putZone({ params: { name }, body: v }),
    remove: (name) => policies.deleteZone({ params: { name } }),
    tagKind: 'zone',
  },
  condition: {
    title: 'pol.kind.condition',
    right: 'access.config',
    list: (signal) => policies.listConditions({ signal }) as Promise<PolicyRow[]>,
    namedByOperator: false,
    settings: [
      { name: 'label', label: 'pol.label', kind: 'text' },
      sec('ttlSec', 'pol.ttlSec'),
      { name: 'setOn', label: 'pol.setOn', kind: 'choice', options: ['passage', 'in', 'out'] },
      { name: 'clearOn', label: 'pol.clearOn', kind: 'choice', options: ['never', 'passage', 'in', 'out'] },
      { name: 'description', label: 'pol.description', kind: 'text' },
    ],
    create: (v) => policies.createCondition({ body: v }),
    put: (name, v) => policies.putCondition({ params: { name }, body: v }),
    remove: (name) => policies.deleteCondition({ params: { name } }),
    tagKind: 'condition',
  },
  quota: {
    title: 'pol.kind.quota',
    right: 'iam.passes',
    list: (signal) => policies.listQuotaRules({ signal }) as Promise<PolicyRow[]>,
    namedByOperator: false,
    settings: [{ name: 'label', label: 'pol.label', kind: 'text' }, sec('graceSec', 'pol.graceSec'), { name: 'description', label: 'pol.description', kind: 'text' }],
    create: (v) => policies.createQuotaRule({ body: v }),
    put: (name, v) => policies.putQuotaRule({ params: { name }, body: v }),
    remove: (name) => policies.deleteQuotaRule({ params: { name } }),
    tagKind: 'quota',
  },
  route: {
    title: 'pol.kind.route',
    right: 'iam.passes',
    list: (signal) => policies.listRoutes({ signal }) as Promise<PolicyRow[]>,
    namedByOperator: false,
    settings: [{ name: 'label', label: 'pol.label', kind: 'text' }, sec('maxDurationSec', 'pol.maxDurationSec'), { name: 'description', label: 'pol.description', kind: 'text' }],
    create: (v) => policies.createRoute({ body: v }),
    put: (name, v) => policies.putRoute({ params: { name }, body: v }),
    remove: (name) => policies.deleteRoute({ params: { name } }),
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
  const [editing, setEditing] = useState<PolicyRow | 'new' | null>(null);
  const [deleting, setDeleting] = useState<PolicyRow | null>(null);
  const act = useAction();
  const reload = () => setRefresh((r) => r + 1);
  return (
    <>
      <Section
        title={t(def.title)}
        id="policies"
        actions={
          can(`${def.right}.add`) ? (
            <button type="button" id="policy-new" onClick={() => setEditing('new')}>
              {t('pol.new')}
            </button>
          ) : null
        }
      >
        <p class="hint">{t(`pol.about.${p.kind}` as TextKey)}</p>
        {editing ? (
          <PolicyForm
            key={editing === 'new' ? 'new' : editing.name}
            def={def}
            row={editing === 'new' ? undefined : editing}
            onDone={() => {
              setEditing(null);
              reload();
            }}
            onCancel={() => setEditing(null)}
          />
        ) : null}
        <Outcome note={act.note} block />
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
                        {can(`${def.right}.full`) ? (
                          <>
                            <button type="button" onClick={() => setEditing(row)}>
                              {t('adm.edit')}
                            </button>
                            <button type="button" class="danger" onClick={() => setDeleting(row)}>
                              {t('adm.delete')}
                            </button>
                          </>
                        ) : null}
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )
          }
        </Loaded>
        <p class="hint">{t('pol.tagsHint', { prefixes: policies.POLICY_TAGS[def.tagKind].join(', ') })}</p>
      </Section>
      {p.focus && (p.kind === 'perimeter' || p.kind === 'zone') ? <Occupancy kind={p.kind} name={p.focus} /> : null}
      <Confirm
        open={deleting !== null}
        title={t('confirm.title')}
        busy={act.busy}
        onCancel={() => setDeleting(null)}
        onConfirm={() =>
          deleting &&
          void act
            .run(async () => {
              await def.remove(deleting.name);
              reload();
              return t('pol.deleted', { name: deleting.name });
            })
            .finally(() => setDeleting(null))
        }
      >
        <p>{deleting ? t('pol.askDelete', { name: deleting.label || deleting.name }) : ''}</p>
      </Confirm>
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
      extraButtons={
        <button type="button" onClick={p.onCancel}>
          {t('form.cancel')}
        </button>
      }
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
  const [asking, setAsking] = useState<{ personId?: number; label: string } | null>(null);
  const act = useAction();
  const mayReset = can('access.runtime.full');
  const reset = (personId?: number) =>
    act
      .run(async () => {
        if (p.kind === 'perimeter') await policies.apbReset({ body: { perimeter: p.name, personId: personId ?? 0, reason: 'manual' } });
        else await policies.presenceReset({ body: { zone: p.name, personId, reason: 'manual' } });
        setRefresh((r) => r + 1);
        return t('pol.resetDone');
      })
      .finally(() => setAsking(null));
  return (
    <Section
      title={t(p.kind === 'perimeter' ? 'pol.apbState' : 'pol.presenceState', { name: p.name })}
      id="occupancy"
      actions={
        mayReset ? (
          <button type="button" class="danger" id="occupancy-reset-all" onClick={() => setAsking({ label: t('pol.everyone') })}>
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
                          {mayReset ? (
                            <button type="button" data-action="reset" onClick={() => setAsking({ personId: x.personId, label: who })}>
                              {t('pol.reset')}
                            </button>
                          ) : null}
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
      <Outcome note={act.note} />
      <Confirm open={asking !== null} title={t('confirm.title')} busy={act.busy} onCancel={() => setAsking(null)} onConfirm={() => asking && void reset(asking.personId)}>
        <p>{asking ? t(p.kind === 'perimeter' ? 'pol.askResetApb' : 'pol.askResetZone', { who: asking.label, name: p.name }) : ''}</p>
        <p class="muted">{t('pol.resetNote')}</p>
      </Confirm>
    </Section>
  );
}

