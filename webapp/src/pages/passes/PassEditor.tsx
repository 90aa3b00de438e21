// A pass: issued here (freely, or from a pass template), or shown with what it grants, the list
// of access objects it opens by the rules the decisions use, and the changes an issued pass
// allows (a later end, higher counters, suspension or revocation, the escort host).
//
// A pass is created first and its links (access objects, tags, routes) are set right after it:
// the API takes each list once, while the pass has none.
import type { JSX } from 'preact';
import { useMemo, useState } from 'preact/hooks';
import { slotRefs } from '../../core/aoRules';
import * as passes from '../../core/endpoints/passes';
import * as persons from '../../core/endpoints/persons';
import * as policies from '../../core/endpoints/policies';
import { describeError } from '../../core/errors';
import { today } from '../../core/format';
import { passGrants, type Grant } from '../../core/grants';
import { t } from '../../core/i18n';
import { resolvePeriod } from '../../core/periodRule';
import { href, navigate, type PageProps } from '../../core/router';
import { can } from '../../core/session';
import { Outcome, useAction } from '../../ui/action';
import { ErrorNote, Loaded, Note, PageHead, Section } from '../../ui/common';
import { CheckField, Form, SelectField, TextField, useForm } from '../../ui/Form';
import { CancelButton, useConfirmed } from '../../ui/confirmed';
import { useResource } from '../../ui/resource';
import { identifierLabel, isPin, validity } from '../persons/Identifiers';
import { PassStateBadge } from '../persons/PersonActivity';
import { loadConfig, loadTags, type ConfigModel } from '../access/shared';
import { personsById } from '../persons/shared';
import { PassesTabs, PersonPicker } from './shared';

export default function PassEditor(p: PageProps): JSX.Element {
  const id = p.params.passId ? Number(p.params.passId) : undefined;
  if (id === undefined) return <NewPass personId={Number(p.query.get('personId')) || undefined} />;
  return <PassPage passId={id} />;
}

interface Links {
  identifiers: passes.IdentifierLink[];
  accessObjects: passes.AccessObjectLink[];
  tags: passes.TagLink[];
  routes: passes.RouteLink[];
}

async function loadLinks(passId: number, signal: AbortSignal): Promise<Links> {
  const params = { passId };
  const [identifiers, accessObjects, tags, routes] = await Promise.all([
    passes.passIdentifiers({ params, signal }),
    passes.passAccessObjects({ params, signal }),
    passes.passTags({ params, signal }),
    passes.passRoutes({ params, signal }),
  ]);
  return { identifiers: identifiers ?? [], accessObjects: accessObjects ?? [], tags: tags ?? [], routes: routes ?? [] };
}

function PassPage(p: { passId: number }): JSX.Element {
  const [refresh, setRefresh] = useState(0);
  const reload = () => setRefresh((r) => r + 1);
  const pass = useResource((signal) => passes.getPass({ params: { passId: p.passId }, signal }), [p.passId, refresh]);
  const links = useResource((signal) => loadLinks(p.passId, signal), [p.passId, refresh]);
  const owner = useResource((signal) => personsById(pass.data ? [pass.data.personId, pass.data.escortHostPersonId ?? 0] : [], signal), [pass.data]);
  const [editing, setEditing] = useState(false);
  const removal = useConfirmed<passes.Pass>({
    question: (x) => (x.state === 'request' ? t('pass.askReject') : t('pass.askDelete', { name: persons.personName(owner.data?.get(x.personId), x.personId) })),
    run: async (x) => {
      await passes.deletePass({ params: { passId: x.passId } });
      navigate(href('person', { personId: x.personId }), { replace: true });
    },
  });
  return (
    <div class="page" id="page-pass">
      <Loaded r={pass}>
        {(x) => {
          const person = owner.data?.get(x.personId);
          return (
            <>
              <PageHead title={x.number ? t('pass.numbered', { n: x.number }) : t('pass.no', { id: x.passId })}>
                <PassStateBadge state={x.state} />
                {can('iam.passes.add') ? (
                  <button type="button" id="pass-edit" onClick={() => setEditing(true)} disabled={editing}>
                    {t('adm.edit')}
                  </button>
                ) : null}
                {can('iam.passes.full') ? (
                  <button type="button" class="danger" id="pass-delete" onClick={() => removal.ask(x)}>
                    {x.state === 'request' ? t('pass.reject') : t('adm.delete')}
                  </button>
                ) : null}
              </PageHead>
              <PassesTabs />
              <Outcome note={removal.note} block />
              <div class="grid">
                <Section title={t('pass.details')} id="pass-details">
                  {editing ? (
                    <PassChange
                      pass={x}
                      onDone={() => {
                        setEditing(false);
                        reload();
                      }}
                      onCancel={() => setEditing(false)}
                    />
                  ) : (
                    <dl class="props">
                      <dt>{t('pass.person')}</dt>
                      <dd>
                        <a href={href('person', { personId: x.personId })}>{persons.personName(person, x.personId)}</a>
                      </dd>
                      <dt>{t('pass.state')}</dt>
                      <dd>
                        <PassStateBadge state={x.state} />
                      </dd>
                      <dt>{t('pass.validity')}</dt>
                      <dd id="pass-validity">{validity(x.validFrom ?? undefined, x.validTo ?? undefined)}</dd>
                      <dt>{t('pass.timeMode')}</dt>
                      <dd>{x.ignoreTime ? t('pass.ignoreTime') : t(`pass.timeMode.${x.timeMode ?? 'normal'}` as 'pass.timeMode.normal')}</dd>
                      <dt>{t('pass.quota')}</dt>
                      <dd>{x.quota ? t('pass.uses', { left: x.remainingUses ?? x.quota, quota: x.quota }) : t('pass.unlimitedUses')}</dd>
                      {x.escortHostPersonId ? (
                        <>
                          <dt>{t('pass.escortHost')}</dt>
                          <dd>
                            <a href={href('person', { personId: x.escortHostPersonId })}>{persons.personName(owner.data?.get(x.escortHostPersonId), x.escortHostPersonId)}</a>
                          </dd>
                        </>
                      ) : null}
                      {typeof x.props?.requestComment === 'string' ? (
                        <>
                          <dt>{t('pass.requestComment')}</dt>
                          <dd>{x.props.requestComment}</dd>
                        </>
                      ) : null}
                    </dl>
                  )}
                </Section>
                <Loaded r={links}>{(l) => <PassLinks pass={x} links={l} onChanged={reload} />}</Loaded>
              </div>
              <Loaded r={links}>{(l) => <GrantsSection links={l} pass={x} />}</Loaded>
              {removal.dialog}
            </>
          );
        }}
      </Loaded>
    </div>
  );
}

type ChangeValues = { state: string; validTo: string; quota: string; remainingUses: string };

/** What an issued pass allows to change; a request is issued by making it active. */
function PassChange(p: { pass: passes.Pass; onDone: () => void; onCancel: () => void }): JSX.Element {
  const x = p.pass;
  const states: passes.PassState[] = x.state === 'request' ? ['request', 'active'] : ['active', 'suspended', 'revoked'];
  const form = useForm<ChangeValues>({
    initial: { state: x.state, validTo: x.validTo ?? '', quota: x.quota ? String(x.quota) : '', remainingUses: x.remainingUses !== undefined && x.remainingUses !== null ? String(x.remainingUses) : '' },
    rules: { quota: { integer: true, min: 1 }, remainingUses: { integer: true, min: 0 } },
    submit: (v) => {
      const body: passes.PassInput = { state: v.state as passes.PassState };
      if (v.validTo !== (x.validTo ?? '')) body.validTo = v.validTo || null;
      if (v.quota !== (x.quota ? String(x.quota) : '')) body.quota = v.quota ? Number(v.quota) : null;
      if (v.remainingUses !== String(x.remainingUses ?? '')) body.remainingUses = v.remainingUses ? Number(v.remainingUses) : null;
      return passes.updatePass({ params: { passId: x.passId }, body });
    },
    onDone: p.onDone,
  });
  return (
    <Form
      form={form}
      id="pass-change"
      submitLabel={t('form.save')}
      extraButtons={<CancelButton onClick={p.onCancel} />}
    >
      <p class="hint">{t('pass.documentNote')}</p>
      <SelectField form={form} name="state" label={t('pass.state')} options={states.map((s) => ({ value: s, label: t(`pass.state.${s}` as 'pass.state.active') }))} />
      <TextField form={form} name="validTo" label={t('pass.validTo')} type="date" />
      <TextField form={form} name="quota" label={t('pass.quota')} type="number" />
      <TextField form={form} name="remainingUses" label={t('pass.remaining')} type="number" />
    </Form>
  );
}

function PassLinks(p: { pass: passes.Pass; links: Links; onChanged: () => void }): JSX.Element {
  const model = useResource((signal) => loadConfig(signal), []);
  const idents = useResource((signal) => persons.listIdentifiers({ query: { personId: p.pass.personId }, signal }), [p.pass.personId]);
  const [setting, setSetting] = useState(false);
  const noObjects = !p.links.accessObjects.length && !p.links.tags.length && !p.links.routes.length;
  const name = (id: number) => model.data?.objects.find((o) => o.accessObjectId === id)?.name ?? t('objects.unnamed', { id });
  return (
    <Section
      title={t('pass.links')}
      id="pass-links"
      actions={
        noObjects && can('iam.passes.add') && p.pass.state !== 'revoked' && !setting ? (
          <button type="button" id="pass-set-links" onClick={() => setSetting(true)}>
            {t('pass.setLinks')}
          </button>
        ) : null
      }
    >
      {setting && model.data ? (
        <LinksForm
          pass={p.pass}
          model={model.data}
          identifiers={(idents.data ?? []).filter((i) => i.state === 'active')}
          initialIdentifiers={p.links.identifiers.map((l) => l.identifierId)}
          onDone={() => {
            setSetting(false);
            p.onChanged();
          }}
          onCancel={() => setSetting(false)}
        />
      ) : (
        <dl class="props">
          <dt>{t('pass.identifiers')}</dt>
          <dd id="pass-identifiers">
            {p.links.identifiers.length
              ? p.links.identifiers.map((l) => {
                  const i = idents.data?.find((x) => x.identifierId === l.identifierId);
                  return <div key={l.identifierId}>{i ? identifierLabel(i) : t('ident.no', { id: l.identifierId })}</div>;
                })
              : t('pass.anyIdentifier')}
          </dd>
          <dt>{t('pass.objects')}</dt>
          <dd id="pass-objects">
            {p.links.accessObjects.length
              ? p.links.accessObjects.map((l) => (
                  <div key={l.accessObjectId}>
                    {name(l.accessObjectId)}
                    {l.components?.length ? ` (${t('pass.readers', { list: l.components.join(', ') })})` : ''}
                  </div>
                ))
              : t('adm.none')}
          </dd>
          <dt>{t('pass.tags')}</dt>
          <dd>{p.links.tags.length ? p.links.tags.map((l) => l.tag).join(', ') : t('adm.none')}</dd>
          <dt>{t('pass.routes')}</dt>
          <dd>{p.links.routes.length ? p.links.routes.map((l) => l.route).join(', ') : t('adm.none')}</dd>
        </dl>
      )}
    </Section>
  );
}

/** The objects a pass opens and how, from its links and the objects' tags. */
function GrantsSection(p: { pass: passes.Pass; links: Links }): JSX.Element {
  const data = useResource(async (signal) => {
    const m = await loadConfig(signal);
    const tags = p.links.tags.length || p.links.routes.length ? await loadTags(m.objects, signal) : new Map<number, string[]>();
    return { m, tags };
  }, [p.links]);
  return (
    <Section title={t('grants.title')} id="pass-grants">
      {p.pass.state !== 'active' ? <Note kind="warn">{t('grants.notActive', { state: t(`pass.state.${p.pass.state}` as 'pass.state.active') })}</Note> : null}
      <Loaded r={data}>
        {({ m, tags }) => {
          const grants = passGrants(
            p.links,
            m.objects.map((o) => ({ accessObjectId: o.accessObjectId, name: o.name, type: o.type, enabled: o.enabled })),
            (id) => tags.get(id) ?? [],
          );
          return <GrantList grants={grants} model={m} pass={p.pass} />;
        }}
      </Loaded>
    </Section>
  );
}

export function GrantList(p: { grants: Grant[]; model: ConfigModel; pass?: Pick<passes.Pass, 'ignoreTime' | 'timeMode'> }): JSX.Element {
  if (!p.grants.length) return <p class="muted">{t('grants.none')}</p>;
  return (
    <ul class="plain" id="grants">
      {p.grants.map((g) => {
        const o = p.model.objects.find((x) => x.accessObjectId === g.accessObjectId)!;
        return (
          <li key={g.accessObjectId} data-grant={g.accessObjectId}>
            <a href={href('aocfg.object', { accessObjectId: o.accessObjectId })}>{o.name || t('objects.unnamed', { id: o.accessObjectId })}</a>{' '}
            <span class="muted">
              {g.via
                .map((v) =>
                  v.kind === 'accessObject'
                    ? v.components.length
                      ? t('grants.directReaders', { list: v.components.join(', ') })
                      : t('grants.direct')
                    : v.kind === 'tag'
                      ? v.accessClass
                        ? t('grants.tagClass', { tag: v.tag, cls: t(`aocfg.side.${v.accessClass}` as 'aocfg.side.in') })
                        : t('grants.tag', { tag: v.tag })
                      : t('grants.route', { route: v.route }),
                )
                .join('; ')}
            </span>
            {!o.enabled ? <span class="badge off">{t('objects.disabled')}</span> : null}
          </li>
        );
      })}
    </ul>
  );
}

// ---- A new pass ------------------------------------------------------------------------------

type NewValues = {
  template: string;
  validFrom: string;
  validTo: string;
  timeMode: string;
  ignoreTime: boolean;
  quota: string;
  request: boolean;
  comment: string;
};

function NewPass(p: { personId?: number }): JSX.Element {
  const [personId, setPersonId] = useState<number | undefined>(p.personId);
  const chosen = useResource((signal) => persons.getPerson({ params: { personId: personId! }, signal }), [personId], { enabled: personId !== undefined });
  const person = chosen.data;
  return (
    <div class="page" id="page-pass-new">
      <PageHead title={t('pass.issueTitle')} />
      <PassesTabs />
      <Section title={t('pass.person')} id="pass-person">
        {personId !== undefined ? (
          <p>
            <a href={href('person', { personId })}>{persons.personName(person, personId)}</a>{' '}
            {!p.personId ? (
              <button type="button" class="link" onClick={() => setPersonId(undefined)}>
                {t('pass.otherPerson')}
              </button>
            ) : null}
          </p>
        ) : (
          <PersonPicker onPick={setPersonId} />
        )}
        {person && person.state !== 'active' ? <Note kind="warn">{t('pass.personInactive')}</Note> : null}
      </Section>
      {personId !== undefined ? <NewPassForm key={personId} personId={personId} /> : null}
    </div>
  );
}

function NewPassForm(p: { personId: number }): JSX.Element {
  const model = useResource((signal) => loadConfig(signal), []);
  const templates = useResource((signal) => passes.listPassTemplates({ signal }), [], { enabled: can('iam.templates.read') });
  const idents = useResource((signal) => persons.listIdentifiers({ query: { personId: p.personId }, signal }), [p.personId]);
  const free = can('iam.passes.add');
  const form = useForm<NewValues>({
    initial: { template: '', validFrom: today(), validTo: '', timeMode: 'normal', ignoreTime: false, quota: '', request: false, comment: '' },
    rules: { quota: { integer: true, min: 1 }, template: free ? undefined : { required: true } },
    check: (v) => (!v.template && v.validFrom && v.validTo && v.validTo < v.validFrom ? { validTo: t('pass.endBeforeStart') } : undefined),
    submit: async (v) => submitPass(v),
    onDone: (x) => navigate(href('pass', { passId: (x as passes.Pass).passId }), { replace: true }),
  });
  const [chosen, setChosen] = useState<{ identifiers: Set<number>; objects: Map<number, number[]>; tags: Set<string>; routes: Set<string> }>({
    identifiers: new Set(),
    objects: new Map(),
    tags: new Set(),
    routes: new Set(),
  });
  const [linkError, setLinkError] = useState<string | null>(null);
  const tpl = templates.data?.find((x) => String(x.templateId) === form.values.template);
  const mayTemplates = (templates.data ?? []).filter((x) => free || x.limitedIssueAllowed);

  async function submitPass(v: NewValues): Promise<passes.Pass> {
    setLinkError(null);
    const identifierIds = [...chosen.identifiers];
    if (tpl) {
      return passes.createPass({ body: { personId: p.personId, templateId: tpl.templateId, identifierIds } });
    }
    const body: passes.PassCreate = {
      personId: p.personId,
      state: v.request ? 'request' : 'active',
      validFrom: v.validFrom || null,
      validTo: v.validTo || null,
      timeMode: v.timeMode as passes.TimeMode,
      ignoreTime: v.ignoreTime,
      identifierIds,
    };
    if (v.quota) body.quota = Number(v.quota);
    if (v.request && v.comment.trim()) body.props = { requestComment: v.comment.trim() };
    const created = await passes.createPass({ body });
    // The links go in right after the pass; a refused list leaves the pass to be completed on its page.
    try {
      const params = { passId: created.passId };
      if (chosen.objects.size) await passes.setPassAccessObjects({ params, body: [...chosen.objects].map(([accessObjectId, components]) => ({ accessObjectId, components })) });
      if (chosen.tags.size) await passes.setPassTags({ params, body: [...chosen.tags].map((tag) => ({ tag })) });
      if (chosen.routes.size) await passes.setPassRoutes({ params, body: [...chosen.routes].map((route) => ({ route })) });
    } catch (e) {
      setLinkError(t('pass.linksFailed', { text: describeError(e) }));
      navigate(href('pass', { passId: created.passId }), { replace: true });
    }
    return created;
  }

  const span = tpl ? resolvePeriod(tpl.periodRule, today(), tpl.periodUntil) : null;
  return (
    <Section title={t('pass.details')} id="pass-new">
      {linkError ? <ErrorNote error={linkError} /> : null}
      <Form form={form} id="pass-form" submitLabel={form.values.request ? t('pass.saveRequest') : t('pass.saveIssue')}>
        {mayTemplates.length ? (
          <SelectField
            form={form}
            name="template"
            label={t('pass.template')}
            id="pass-template"
            options={[...(free ? [{ value: '', label: t('pass.noTemplate') }] : []), ...mayTemplates.map((x) => ({ value: String(x.templateId), label: x.name }))]}
          />
        ) : !free ? (
          <Note kind="warn">{t('pass.noLimitedTemplates')}</Note>
        ) : null}
        {tpl ? (
          <dl class="props" id="pass-template-values">
            <dt>{t('pass.validity')}</dt>
            <dd>{span ? validity(span.from, span.to) : t(`period.${tpl.periodRule}` as 'period.today')}</dd>
            <dt>{t('pass.timeMode')}</dt>
            <dd>{tpl.ignoreTime ? t('pass.ignoreTime') : t(`pass.timeMode.${tpl.timeMode ?? 'normal'}` as 'pass.timeMode.normal')}</dd>
            <dt>{t('pass.quota')}</dt>
            <dd>{tpl.quota ?? t('pass.unlimitedUses')}</dd>
            <dt>{t('pass.objects')}</dt>
            <dd>{(tpl.accessObjects ?? []).map((l) => model.data?.objects.find((o) => o.accessObjectId === l.accessObjectId)?.name ?? l.accessObjectId).join(', ') || t('adm.none')}</dd>
            <dt>{t('pass.tags')}</dt>
            <dd>{(tpl.tags ?? []).join(', ') || t('adm.none')}</dd>
          </dl>
        ) : (
          <>
            <div class="form-row">
              <TextField form={form} name="validFrom" label={t('pass.validFrom')} type="date" id="pass-valid-from" />
              <TextField form={form} name="validTo" label={t('pass.validTo')} type="date" id="pass-valid-to" />
            </div>
            <div class="form-row">
              <SelectField form={form} name="timeMode" label={t('pass.timeMode')} options={passes.TIME_MODES.map((m) => ({ value: m, label: t(`pass.timeMode.${m}`) }))} />
              <TextField form={form} name="quota" label={t('pass.quota')} type="number" hint={t('pass.quotaHint')} />
            </div>
            <CheckField form={form} name="ignoreTime" label={t('pass.ignoreTimeLabel')} id="pass-ignore-time" />
            <CheckField form={form} name="request" label={t('pass.asRequest')} />
            {form.values.request ? <TextField form={form} name="comment" label={t('pass.requestComment')} /> : null}
          </>
        )}
        <Loaded r={idents}>
          {(l) => (
            <fieldset class="choices" id="pass-identifier-choice">
              <legend>{t('pass.identifiers')}</legend>
              <p class="hint">{t('pass.identifiersHint')}</p>
              {(l ?? [])
                .filter((i) => i.state === 'active')
                .map((i) => (
                  <label key={i.identifierId} class="check-line">
                    <input
                      type="checkbox"
                      data-identifier={i.identifierId}
                      checked={chosen.identifiers.has(i.identifierId)}
                      onChange={(e) => {
                        const on = (e.target as HTMLInputElement).checked;
                        setChosen((c) => ({ ...c, identifiers: toggled(c.identifiers, i.identifierId, on) }));
                      }}
                    />{' '}
                    {isPin(i) ? t('ident.pin') : t('ident.card')} {identifierLabel(i)}
                  </label>
                ))}
            </fieldset>
          )}
        </Loaded>
        {!tpl ? (
          <Loaded r={model}>
            {(m) => <ObjectChoice model={m} chosen={chosen.objects} onChange={(f) => setChosen((c) => ({ ...c, objects: f(c.objects) }))} />}
          </Loaded>
        ) : null}
        {!tpl ? (
          <TagAndRouteChoice
            tags={chosen.tags}
            routes={chosen.routes}
            onTags={(f) => setChosen((c) => ({ ...c, tags: f(c.tags) }))}
            onRoutes={(f) => setChosen((c) => ({ ...c, routes: f(c.routes) }))}
          />
        ) : null}
      </Form>
    </Section>
  );
}

function toggled<T>(s: Set<T>, v: T, on: boolean): Set<T> {
  const n = new Set(s);
  if (on) n.add(v);
  else n.delete(v);
  return n;
}

/** Access objects to link, each with the readers it is limited to where its type allows it. */
type Change<T> = (f: (prev: T) => T) => void;

function ObjectChoice(p: { model: ConfigModel; chosen: Map<number, number[]>; onChange: Change<Map<number, number[]>> }): JSX.Element {
  const [filter, setFilter] = useState('');
  const shown = useMemo(() => p.model.objects.filter((o) => !filter || o.name.toLowerCase().includes(filter.toLowerCase())), [p.model, filter]);
  return (
    <fieldset class="choices" id="pass-object-choice">
      <legend>{t('pass.objects')}</legend>
      {p.model.objects.length > 12 ? <input type="search" aria-label={t('objects.filter')} placeholder={t('objects.filter')} value={filter} onInput={(e) => setFilter((e.target as HTMLInputElement).value)} /> : null}
      {shown.map((o) => {
        const type = p.model.types.get(o.type);
        const scoped = type?.capabilities?.features?.componentScopedGrants === true;
        const readers = scoped ? slotRefs(type?.components).filter((r) => r.componentType === 'reader') : [];
        const on = p.chosen.has(o.accessObjectId);
        return (
          <div key={o.accessObjectId} class="choice">
            <label class="check-line">
              <input
                type="checkbox"
                data-object={o.accessObjectId}
                checked={on}
                onChange={(e) => {
                  const on = (e.target as HTMLInputElement).checked;
                  p.onChange((prev) => {
                    const m = new Map(prev);
                    if (on) m.set(o.accessObjectId, []);
                    else m.delete(o.accessObjectId);
                    return m;
                  });
                }}
              />{' '}
              {o.name || t('objects.unnamed', { id: o.accessObjectId })} <span class="muted">{type?.typeName ?? o.type}</span>
            </label>
            {on && readers.length > 1 ? (
              <span class="inline scope">
                {t('pass.onlyReaders')}
                {readers.map((r) => (
                  <label key={r.no}>
                    <input
                      type="checkbox"
                      checked={p.chosen.get(o.accessObjectId)!.includes(r.no)}
                      onChange={(e) => {
                        const on = (e.target as HTMLInputElement).checked;
                        p.onChange((prev) => {
                          const list = (prev.get(o.accessObjectId) ?? []).filter((x) => x !== r.no);
                          if (on) list.push(r.no);
                          return new Map(prev).set(o.accessObjectId, list.sort());
                        });
                      }}
                    />{' '}
                    {r.no}
                  </label>
                ))}
              </span>
            ) : null}
          </div>
        );
      })}
    </fieldset>
  );
}

function TagAndRouteChoice(p: { tags: Set<string>; routes: Set<string>; onTags: Change<Set<string>>; onRoutes: Change<Set<string>> }): JSX.Element | null {
  const options = useResource((signal) => passes.tagOptions({ signal }), []);
  const routes = useResource((signal) => policies.listRoutes({ signal }), []);
  const all = options.data?.allTags ?? [];
  if (!all.length && !routes.data?.length) return null;
  return (
    <>
      {all.length ? (
        <fieldset class="choices" id="pass-tag-choice">
          <legend>{t('pass.tags')}</legend>
          {all.map((tag) => (
            <label key={tag} class="check-line">
              <input type="checkbox" data-tag={tag} checked={p.tags.has(tag)} onChange={(e) => {
                  const on = (e.target as HTMLInputElement).checked;
                  p.onTags((prev) => toggled(prev, tag, on));
                }} /> {tag}
            </label>
          ))}
        </fieldset>
      ) : null}
      {routes.data?.length ? (
        <fieldset class="choices" id="pass-route-choice">
          <legend>{t('pass.routes')}</legend>
          {routes.data.map((r) => (
            <label key={r.name} class="check-line">
              <input type="checkbox" checked={p.routes.has(r.name)} onChange={(e) => {
                  const on = (e.target as HTMLInputElement).checked;
                  p.onRoutes((prev) => toggled(prev, r.name, on));
                }} /> {r.label || r.name}
            </label>
          ))}
        </fieldset>
      ) : null}
    </>
  );
}

/** The links of a pass that has none yet: set from its page. */
function LinksForm(p: {
  pass: passes.Pass;
  model: ConfigModel;
  identifiers: persons.Identifier[];
  initialIdentifiers: number[];
  onDone: () => void;
  onCancel: () => void;
}): JSX.Element {
  const [objects, setObjects] = useState<Map<number, number[]>>(new Map());
  const [tags, setTags] = useState<Set<string>>(new Set());
  const [routes, setRoutes] = useState<Set<string>>(new Set());
  const act = useAction();
  return (
    <div class="form" id="links-form">
      <ObjectChoice model={p.model} chosen={objects} onChange={setObjects} />
      <TagAndRouteChoice tags={tags} routes={routes} onTags={setTags} onRoutes={setRoutes} />
      <div class="buttons">
        <button
          type="button"
          class="primary"
          id="links-save"
          disabled={act.busy}
          onClick={() =>
            void act.run(async () => {
              const params = { passId: p.pass.passId };
              if (objects.size) await passes.setPassAccessObjects({ params, body: [...objects].map(([accessObjectId, components]) => ({ accessObjectId, components })) });
              if (tags.size) await passes.setPassTags({ params, body: [...tags].map((tag) => ({ tag })) });
              if (routes.size) await passes.setPassRoutes({ params, body: [...routes].map((route) => ({ route })) });
              p.onDone();
            })
          }
        >
          {t('form.save')}
        </button>
        <button type="button" onClick={p.onCancel}>
          {t('form.cancel')}
        </button>
        <Outcome note={act.note} />
      </div>
    </div>
  );
}

