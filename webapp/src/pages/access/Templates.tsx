// Templates of access objects: behaviour templates (param values of a type, checked against the
// type's bounds by the server; an object's form fills its params from one) and binding templates
// (which component slots of a type take which device components). Time templates are on the
// schedules page.
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { paramsOfMessage, paramValue, slotRefs } from '../../core/aoRules';
import * as cfg from '../../core/endpoints/accessConfig';
import { describeError } from '../../core/errors';
import { t } from '../../core/i18n';
import { href, type PageProps } from '../../core/router';
import { can } from '../../core/session';
import type { Rule } from '../../core/validate';
import { Badge, Loaded, PageHead } from '../../ui/common';
import { CancelButton } from '../../ui/confirmed';
import { Form, TextField, useForm } from '../../ui/Form';
import { RowActions, TemplateSection, useTemplateList } from '../../ui/EditorSection';
import { Options } from '../../ui/Options';
import { useResource } from '../../ui/resource';
import { field, ParamField, paramRule } from './ObjectEditor';
import { AccessTabs, componentName, loadConfig, slotLabel, type ConfigModel } from './shared';

export default function Templates(_p: PageProps): JSX.Element {
  const model = useResource((signal) => loadConfig(signal), []);
  return (
    <div class="page" id="page-aocfg-templates">
      <PageHead title={t('nav.aoTemplates')} />
      <AccessTabs />
      <p class="hint">
        {t('aotpl.timeElsewhere')} <a href={href('schedules')}>{t('nav.schedules')}</a>
      </p>
      <Loaded r={model}>
        {(m) => (
          <>
            <BehaviorTemplates model={m} />
            <BindingTemplates model={m} />
          </>
        )}
      </Loaded>
    </div>
  );
}

function BehaviorTemplates(p: { model: ConfigModel }): JSX.Element {
  const templates = useTemplateList<cfg.BehaviorTemplate>(
    (signal) => cfg.listBehaviorTemplates({ signal }),
    (templateId) => cfg.deleteBehaviorTemplate({ params: { templateId } }),
  );
  return (
    <TemplateSection
      title={t('aotpl.behavior')}
      id="behavior-templates"
      newId="behavior-template-new"
      mayAdd={can('access.config.add')}
      templates={templates}
      form={(_x, done, cancel) => <BehaviorForm model={p.model} onDone={done} onCancel={cancel} />}
    >
      {(l) => (
        <ul class="plain">
          {l.map((x) => {
            const params = p.model.types.get(x.type)?.components?.params ?? [];
            return (
              <li key={x.templateId} data-template={x.templateId}>
                <strong>{x.name}</strong> <span class="muted">{p.model.types.get(x.type)?.typeName ?? x.type}</span>{' '}
                <Badge tone={x.kind === 'full' ? 'ok' : 'info'}>{t(x.kind === 'full' ? 'aotpl.full' : 'aotpl.partial')}</Badge>{' '}
                <span class="muted">
                  {Object.entries(x.props)
                    .map(([k, v]) => `${params.find((q) => q.key === k)?.title ?? k}: ${String(v)}`)
                    .join('; ')}
                </span>{' '}
                <RowActions link may={can('access.config.full')} onDelete={() => templates.removal.ask(x)} />
              </li>
            );
          })}
        </ul>
      )}
    </TemplateSection>
  );
}

function BehaviorForm(p: { model: ConfigModel; onDone: () => void; onCancel: () => void }): JSX.Element {
  const [type, setType] = useState([...p.model.types.keys()][0] ?? '');
  const def = p.model.types.get(type)?.components;
  const params = (def?.params ?? []).filter((x) => ['int', 'bool', 'select'].includes(x.type));
  const rules: Record<string, Rule> = { name: { required: true } };
  for (const x of params) {
    const r = paramRule(x);
    if (r) rules[field(x.key)] = r;
  }
  const initial: Record<string, unknown> = { name: '' };
  for (const x of params) initial[field(x.key)] = '';
  const form = useForm<Record<string, unknown>>({
    initial,
    rules,
    submit: (v) => {
      const props: Record<string, unknown> = {};
      for (const x of params) {
        const value = paramValue(x, String(v[field(x.key)] ?? ''));
        if (value !== undefined) props[x.key] = value;
      }
      return cfg.createBehaviorTemplate({ body: { name: String(v.name).trim(), type, props } });
    },
    serverErrors: (e) => {
      const keys = paramsOfMessage(e.serverMessage, params);
      return keys.length ? Object.fromEntries(keys.map((k) => [field(k), describeError(e)])) : undefined;
    },
    onDone: p.onDone,
  });
  return (
    <div id="behavior-form-wrap">
      <label class="field">
        {t('aocfg.type')}
        <select value={type} onChange={(e) => setType((e.target as HTMLSelectElement).value)}>
          <Options items={[...p.model.types.values()]} value={(x) => x.type} label={(x) => x.typeName} />
        </select>
      </label>
      <Form
        key={type}
        form={form}
        id="behavior-form"
        submitLabel={t('form.save')}
        extraButtons={<CancelButton onClick={p.onCancel} />}
      >
        <TextField form={form} name="name" label={t('tpl.name')} />
        <p class="hint">{t('aotpl.partialHint')}</p>
        {params.map((x) => (
          <ParamField key={x.key} form={form} param={x} />
        ))}
      </Form>
    </div>
  );
}

function BindingTemplates(p: { model: ConfigModel }): JSX.Element {
  const templates = useTemplateList<cfg.BindingTemplate>(
    (signal) => cfg.listBindingTemplates({ signal }),
    (templateId) => cfg.deleteBindingTemplate({ params: { templateId } }),
  );
  const row = (r: cfg.BindingTemplateRow) =>
    `${componentName(r.componentType)} ${r.componentAccObjNo}${r.componentDevNo !== undefined && r.componentDevNo !== null ? ` → ${r.componentDevNo}` : ''}${r.required ? ' *' : ''}`;
  return (
    <TemplateSection
      title={t('aotpl.binding')}
      id="binding-templates"
      mayAdd={can('access.config.add')}
      templates={templates}
      form={(_x, done, cancel) => <BindingForm model={p.model} onDone={done} onCancel={cancel} />}
    >
      {(l) => (
        <ul class="plain">
          {l.map((x) => (
            <li key={x.templateId}>
              <strong>{x.name}</strong> <span class="muted">{p.model.types.get(x.type)?.typeName ?? x.type}</span>: {x.rows.map(row).join(', ')}{' '}
              <RowActions link may={can('access.config.full')} onDelete={() => templates.removal.ask(x)} />
            </li>
          ))}
        </ul>
      )}
    </TemplateSection>
  );
}

/** A binding template: for each slot of the type, whether it is required and which device component number it takes. */
function BindingForm(p: { model: ConfigModel; onDone: () => void; onCancel: () => void }): JSX.Element {
  const [type, setType] = useState([...p.model.types.keys()][0] ?? '');
  const t0 = p.model.types.get(type);
  const refs = slotRefs(t0?.components);
  const [rows, setRows] = useState<Map<string, { on: boolean; required: boolean; devNo: string }>>(new Map());
  const form = useForm<{ name: string }>({
    initial: { name: '' },
    rules: { name: { required: true } },
    submit: (v) =>
      cfg.createBindingTemplate({
        body: {
          name: v.name.trim(),
          type,
          rows: refs
            .filter((r) => rows.get(r.key)?.on)
            .map((r) => {
              const x = rows.get(r.key)!;
              return { componentType: r.componentType, componentAccObjNo: r.no, required: x.required, componentDevNo: x.devNo === '' ? null : Number(x.devNo) };
            }),
        },
      }),
    onDone: p.onDone,
  });
  const set = (key: string, patch: Partial<{ on: boolean; required: boolean; devNo: string }>) =>
    setRows((prev) => new Map(prev).set(key, { on: false, required: false, devNo: '', ...prev.get(key), ...patch }));
  return (
    <Form
      form={form}
      id="binding-template-form"
      submitLabel={t('form.save')}
      extraButtons={<CancelButton onClick={p.onCancel} />}
    >
      <div class="form-row">
        <TextField form={form} name="name" label={t('tpl.name')} />
        <div class="field">
          <label for="binding-template-type">{t('aocfg.type')}</label>
          <select
            id="binding-template-type"
            value={type}
            onChange={(e) => {
              setType((e.target as HTMLSelectElement).value);
              setRows(new Map());
            }}
          >
            <Options items={[...p.model.types.values()]} value={(x) => x.type} label={(x) => x.typeName} />
          </select>
        </div>
      </div>
      <table class="data compact">
        <thead>
          <tr>
            <th scope="col">{t('aocfg.slot')}</th>
            <th scope="col">{t('aotpl.inTemplate')}</th>
            <th scope="col">{t('aocfg.required')}</th>
            <th scope="col">{t('aotpl.devNo')}</th>
          </tr>
        </thead>
        <tbody>
          {refs.map((r) => {
            const x = rows.get(r.key);
            return (
              <tr key={r.key}>
                <th scope="row">{slotLabel(r, t0?.capabilities?.modeModel)}</th>
                <td>
                  <input type="checkbox" checked={!!x?.on} onChange={(e) => set(r.key, { on: (e.target as HTMLInputElement).checked })} aria-label={t('aotpl.inTemplate')} />
                </td>
                <td>
                  <input type="checkbox" checked={!!x?.required} onChange={(e) => set(r.key, { required: (e.target as HTMLInputElement).checked })} aria-label={t('aocfg.required')} />
                </td>
                <td>
                  <input type="number" min={0} value={x?.devNo ?? ''} onInput={(e) => set(r.key, { devNo: (e.target as HTMLInputElement).value })} aria-label={t('aotpl.devNo')} />
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </Form>
  );
}
