// Templates that passes and cards are issued from (they grant nothing themselves): pass templates
// with their period rule, time mode, quota, access objects and tags, and whether an operator who
// may only issue by template may use them; card templates with their kind and validity; and the
// settings of the lifecycle purge.
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import * as passes from '../../core/endpoints/passes';
import { t, type TextKey } from '../../core/i18n';
import type { PageProps } from '../../core/router';
import { can } from '../../core/session';
import { Badge, Loaded, PageHead, Section } from '../../ui/common';
import { CancelButton } from '../../ui/confirmed';
import { CheckField, Form, SelectField, TextField, useForm } from '../../ui/Form';
import { RowActions, TemplateSection, useTemplateList } from '../../ui/EditorSection';
import { useResource } from '../../ui/resource';
import { loadConfig } from '../access/shared';
import { PassesTabs } from './shared';

export default function Templates(_p: PageProps): JSX.Element {
  return (
    <div class="page" id="page-pass-templates">
      <PageHead title={t('nav.passTemplates')} />
      <PassesTabs />
      <PassTemplates />
      <IdentifierTemplates />
      <Lifecycle />
    </div>
  );
}

function PassTemplates(): JSX.Element {
  const model = useResource((signal) => loadConfig(signal), [], { enabled: can('access.config.read') });
  const templates = useTemplateList<passes.PassTemplate>(
    (signal) => passes.listPassTemplates({ signal }),
    (templateId) => passes.deletePassTemplate({ params: { templateId } }),
  );
  const name = (id: number) => model.data?.objects.find((o) => o.accessObjectId === id)?.name ?? String(id);
  return (
    <TemplateSection
      title={t('tpl.passTemplates')}
      id="pass-templates"
      newId="pass-template-new"
      mayAdd={can('iam.templates.add')}
      templates={templates}
      form={(x, done, cancel) => <PassTemplateForm template={x} objects={model.data?.objects ?? []} onDone={done} onCancel={cancel} />}
    >
      {(l) => (
        <table class="data" id="pass-template-list">
          <thead>
            <tr>
              <th scope="col">{t('tpl.name')}</th>
              <th scope="col">{t('tpl.period')}</th>
              <th scope="col">{t('pass.timeMode')}</th>
              <th scope="col">{t('pass.objects')}</th>
              <th scope="col" />
            </tr>
          </thead>
          <tbody>
            {l.map((x) => (
              <tr key={x.templateId} data-template={x.templateId}>
                <td>
                  {x.name} {x.limitedIssueAllowed ? <Badge tone="info">{t('tpl.limited')}</Badge> : null}
                </td>
                <td>
                  {t(`period.${x.periodRule}` as TextKey)}
                  {x.periodUntil ? ` ${x.periodUntil}` : ''}
                </td>
                <td>{x.ignoreTime ? t('pass.ignoreTime') : t(`pass.timeMode.${x.timeMode ?? 'normal'}` as 'pass.timeMode.normal')}</td>
                <td>{[...(x.accessObjects ?? []).map((o) => name(o.accessObjectId)), ...(x.tags ?? []).map((tag) => `#${tag}`)].join(', ')}</td>
                <td class="actions">
                  <RowActions may={can('iam.templates.full')} onEdit={() => templates.editing.edit(x)} onDelete={() => templates.removal.ask(x)} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </TemplateSection>
  );
}

type PassTplValues = { name: string; periodRule: string; periodUntil: string; timeMode: string; ignoreTime: boolean; quota: string; tags: string; limitedIssueAllowed: boolean };

function PassTemplateForm(p: { template?: passes.PassTemplate; objects: { accessObjectId: number; name: string }[]; onDone: () => void; onCancel: () => void }): JSX.Element {
  const x = p.template;
  const [objects, setObjects] = useState<Set<number>>(new Set((x?.accessObjects ?? []).map((o) => o.accessObjectId)));
  const form = useForm<PassTplValues>({
    initial: {
      name: x?.name ?? '',
      periodRule: x?.periodRule ?? 'today',
      periodUntil: x?.periodUntil ?? '',
      timeMode: x?.timeMode ?? 'normal',
      ignoreTime: x?.ignoreTime ?? false,
      quota: x?.quota ? String(x.quota) : '',
      tags: (x?.tags ?? []).join(', '),
      limitedIssueAllowed: x?.limitedIssueAllowed ?? false,
    },
    rules: {
      name: { required: true },
      quota: { integer: true, min: 1 },
      periodUntil: { check: (v, all) => (all.periodRule === 'until_date' && !v ? t('form.required') : undefined) },
    },
    submit: (v) => {
      const body: passes.PassTemplateInput = {
        name: v.name.trim(),
        periodRule: v.periodRule as passes.PeriodRule,
        timeMode: v.timeMode as passes.TimeMode,
        ignoreTime: v.ignoreTime,
        tags: v.tags.split(',').map((s) => s.trim()).filter(Boolean),
        accessObjects: [...objects].map((accessObjectId) => ({ accessObjectId, components: [] })),
      };
      if (v.periodRule === 'until_date') body.periodUntil = v.periodUntil;
      if (v.quota) body.quota = Number(v.quota);
      if (can('iam.templates.full')) body.limitedIssueAllowed = v.limitedIssueAllowed;
      return x ? passes.updatePassTemplate({ params: { templateId: x.templateId }, body }) : passes.createPassTemplate({ body });
    },
    onDone: p.onDone,
  });
  return (
    <Form
      form={form}
      id="pass-template-form"
      submitLabel={t('form.save')}
      extraButtons={<CancelButton onClick={p.onCancel} />}
    >
      <div class="form-row">
        <TextField form={form} name="name" label={t('tpl.name')} />
        <SelectField form={form} name="periodRule" label={t('tpl.period')} options={passes.PASS_PERIOD_RULES.map((r) => ({ value: r, label: t(`period.${r}` as TextKey) }))} />
        {form.values.periodRule === 'until_date' ? <TextField form={form} name="periodUntil" label={t('tpl.until')} type="date" /> : null}
      </div>
      <div class="form-row">
        <SelectField form={form} name="timeMode" label={t('pass.timeMode')} options={passes.TIME_MODES.map((m) => ({ value: m, label: t(`pass.timeMode.${m}`) }))} />
        <TextField form={form} name="quota" label={t('pass.quota')} type="number" hint={t('pass.quotaHint')} />
      </div>
      <CheckField form={form} name="ignoreTime" label={t('pass.ignoreTimeLabel')} />
      {can('iam.templates.full') ? <CheckField form={form} name="limitedIssueAllowed" label={t('tpl.limitedLabel')} /> : null}
      <fieldset class="choices">
        <legend>{t('pass.objects')}</legend>
        {p.objects.map((o) => (
          <label key={o.accessObjectId} class="check-line">
            <input
              type="checkbox"
              checked={objects.has(o.accessObjectId)}
              onChange={(e) => {
                const on = (e.target as HTMLInputElement).checked;
                setObjects((prev) => {
                  const s = new Set(prev);
                  if (on) s.add(o.accessObjectId);
                  else s.delete(o.accessObjectId);
                  return s;
                });
              }}
            />{' '}
            {o.name}
          </label>
        ))}
      </fieldset>
      <TextField form={form} name="tags" label={t('pass.tags')} hint={t('tpl.tagsHint')} />
    </Form>
  );
}

function IdentifierTemplates(): JSX.Element {
  const templates = useTemplateList<passes.IdentifierTemplate>(
    (signal) => passes.listIdentifierTemplates({ signal }),
    (templateId) => passes.deleteIdentifierTemplate({ params: { templateId } }),
  );
  return (
    <TemplateSection
      title={t('tpl.cardTemplates')}
      id="identifier-templates"
      mayAdd={can('iam.templates.add')}
      templates={templates}
      form={(x, done, cancel) => <IdentifierTemplateForm template={x} onDone={done} onCancel={cancel} />}
    >
      {(l) => (
        <ul class="plain">
          {l.map((x) => (
            <li key={x.templateId}>
              <strong>{x.name}</strong> <span class="muted">{t(`ident.kind.${x.cardKind ?? 'regular'}` as 'ident.kind.regular')}</span> · {t(`period.${x.validityRule ?? 'unlimited'}` as TextKey)}
              {x.validityUntil ? ` ${x.validityUntil}` : ''} <RowActions link may={can('iam.templates.full')} onEdit={() => templates.editing.edit(x)} onDelete={() => templates.removal.ask(x)} />
            </li>
          ))}
        </ul>
      )}
    </TemplateSection>
  );
}

function IdentifierTemplateForm(p: { template?: passes.IdentifierTemplate; onDone: () => void; onCancel: () => void }): JSX.Element {
  const x = p.template;
  const form = useForm<{ name: string; cardKind: string; validityRule: string; validityUntil: string }>({
    initial: { name: x?.name ?? '', cardKind: x?.cardKind ?? 'regular', validityRule: x?.validityRule ?? '6m', validityUntil: x?.validityUntil ?? '' },
    rules: { name: { required: true }, validityUntil: { check: (v, all) => (all.validityRule === 'until_date' && !v ? t('form.required') : undefined) } },
    submit: (v) => {
      const body: passes.IdentifierTemplateInput = { name: v.name.trim(), kind: 'card', cardKind: v.cardKind as 'regular', validityRule: v.validityRule as passes.PeriodRule };
      if (v.validityRule === 'until_date') body.validityUntil = v.validityUntil;
      return x ? passes.updateIdentifierTemplate({ params: { templateId: x.templateId }, body }) : passes.createIdentifierTemplate({ body });
    },
    onDone: p.onDone,
  });
  return (
    <Form
      form={form}
      id="identifier-template-form"
      submitLabel={t('form.save')}
      extraButtons={<CancelButton onClick={p.onCancel} />}
    >
      <div class="form-row">
        <TextField form={form} name="name" label={t('tpl.name')} />
        <SelectField form={form} name="cardKind" label={t('ident.kind')} options={passes.CARD_KINDS.map((k) => ({ value: k, label: t(`ident.kind.${k}`) }))} />
        <SelectField form={form} name="validityRule" label={t('tpl.validity')} options={passes.IDENTIFIER_PERIOD_RULES.map((r) => ({ value: r, label: t(`period.${r}` as TextKey) }))} />
        {form.values.validityRule === 'until_date' ? <TextField form={form} name="validityUntil" label={t('tpl.until')} type="date" /> : null}
      </div>
    </Form>
  );
}

function Lifecycle(): JSX.Element | null {
  const [refresh, setRefresh] = useState(0);
  const settings = useResource((signal) => passes.getLifecycle({ signal }), [refresh]);
  return (
    <Section title={t('tpl.lifecycle')} id="lifecycle">
      <Loaded r={settings}>{(s) => <LifecycleForm key={refresh} settings={s} onDone={() => setRefresh((r) => r + 1)} />}</Loaded>
    </Section>
  );
}

function LifecycleForm(p: { settings: passes.LifecycleSettings; onDone: () => void }): JSX.Element {
  const s = p.settings;
  const form = useForm<{ passes: boolean; passDays: string; persons: boolean; personDays: string }>({
    initial: {
      passes: !!s.purgeExpiredPassesEnabled,
      passDays: String(s.purgeExpiredPassesAfterDays ?? 30),
      persons: !!s.purgeStalePersonsEnabled,
      personDays: String(s.purgeStalePersonsAfterDays ?? 180),
    },
    rules: { passDays: { required: true, integer: true, min: 1 }, personDays: { required: true, integer: true, min: 1 } },
    submit: (v) =>
      passes.putLifecycle({
        body: {
          purgeExpiredPassesEnabled: v.passes,
          purgeExpiredPassesAfterDays: Number(v.passDays),
          purgeStalePersonsEnabled: v.persons,
          purgeStalePersonsAfterDays: Number(v.personDays),
        },
      }),
    onDone: p.onDone,
  });
  return (
    <Form form={form} id="lifecycle-form" submitLabel={t('form.save')} readOnly={can('iam.templates.full') ? undefined : t('tpl.lifecycleReadOnly')}>
      <p class="hint">{t('tpl.lifecycleHint')}</p>
      <div class="form-row">
        <CheckField form={form} name="passes" label={t('tpl.purgePasses')} />
        <TextField form={form} name="passDays" label={t('tpl.afterDays')} type="number" />
      </div>
      <div class="form-row">
        <CheckField form={form} name="persons" label={t('tpl.purgePersons')} />
        <TextField form={form} name="personDays" label={t('tpl.afterDays')} type="number" />
      </div>
    </Form>
  );
}
