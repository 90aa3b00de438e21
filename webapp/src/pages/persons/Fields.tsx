// Custom person fields and field templates: the definitions (name, category, type, options of an
// enum, required, unique) and the templates that give persons their fields, in order. The
// server's refusals ("field cannot become required: 3 persons have no value", an option a stored
// value uses) show beside the field they concern.
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import * as persons from '../../core/endpoints/persons';
import { serverText, t } from '../../core/i18n';
import { FIELD_CATEGORIES, FIELD_TYPES } from '../../core/personFields';
import type { PageProps } from '../../core/router';
import { can } from '../../core/session';
import { Badge, Loaded, PageHead } from '../../ui/common';
import { CheckField, Form, SelectField, TextField, useForm, type FormState } from '../../ui/Form';
import { CancelButton, useRemoval } from '../../ui/confirmed';
import { EditorSection, RowActions, useEditing } from '../../ui/EditorSection';
import { useResource } from '../../ui/resource';
import { invalidateDefinitions, loadDefinitions, PersonsTabs } from './shared';

export default function Fields(_p: PageProps): JSX.Element {
  const [refresh, setRefresh] = useState(0);
  const defs = useResource((signal) => loadDefinitions(signal, refresh > 0), [refresh]);
  const templates = useResource((signal) => persons.listFieldTemplates({ signal }), [refresh]);
  const reload = () => {
    invalidateDefinitions();
    setRefresh((r) => r + 1);
  };
  return (
    <div class="page" id="page-fields">
      <PageHead title={t('nav.fields')} />
      <PersonsTabs />
      <Loaded r={defs}>{(d) => <Definitions defs={d} onChanged={reload} />}</Loaded>
      <Loaded r={defs}>{(d) => <Loaded r={templates}>{(l) => <Templates defs={d} templates={l} onChanged={reload} />}</Loaded>}</Loaded>
    </div>
  );
}

type DefValues = { name: string; dataType: string; category: string; required: boolean; unique: boolean; enumOptions: string };

/** Which field of the definition form a refusal is about. */
function defErrors(message: string, text: string): Partial<Record<keyof DefValues, string>> | undefined {
  if (/^name /.test(message)) return { name: text };
  if (/^dataType/.test(message)) return { dataType: text };
  if (/^category/.test(message)) return { category: text };
  if (/^enum /.test(message)) return { enumOptions: text };
  if (/^field cannot become required/.test(message)) return { required: text };
  if (/^field values are not unique/.test(message)) return { unique: text };
  if (/^field "/.test(message)) return { dataType: text };
  return undefined;
}

/**
 * A list of this page edited in place: its editing, its confirmed removal and what they give its
 * section (`head`: the section's title, id, "new" button and its label).
 */
function useFieldList<T extends { name: string }>(
  onChanged: () => void,
  head: { title: string; id: string; newId: string; newLabel: string },
  o: { question: (x: T) => string; detail?: () => string; remove: (x: T) => Promise<unknown> },
) {
  const ed = useEditing<T>();
  const removal = useRemoval<T>({ ...o, done: onChanged, removed: (x) => t('fields.deleted', { name: x.name }) });
  return { ed, removal, section: { ...head, mayAdd: can('iam.templates.add'), editing: ed, onSaved: onChanged, note: removal.note } };
}

function Definitions(p: { defs: persons.FieldDefinition[]; onChanged: () => void }): JSX.Element {
  const head = { title: t('fields.definitions'), id: 'field-definitions', newId: 'field-new', newLabel: t('fields.new') };
  const { ed, removal, section } = useFieldList<persons.FieldDefinition>(p.onChanged, head, {
    question: (x) => t('fields.askDelete', { name: x.name }),
    detail: () => t('fields.deleteNote'),
    remove: (x) => persons.deleteFieldDefinition({ params: { fieldDefinitionId: x.fieldDefinitionId } }),
  });
  return (
    <EditorSection {...section} keyOf={(x) => x.fieldDefinitionId} form={(x, done, cancel) => <DefinitionForm def={x} onDone={done} onCancel={cancel} />}>
      {p.defs.length === 0 ? (
        <p class="muted">{t('fields.none')}</p>
      ) : (
        <table class="data" id="definitions">
          <thead>
            <tr>
              <th scope="col">{t('fields.name')}</th>
              <th scope="col">{t('fields.type')}</th>
              <th scope="col">{t('fields.category')}</th>
              <th scope="col">{t('fields.flags')}</th>
              <th scope="col" />
            </tr>
          </thead>
          <tbody>
            {p.defs.map((d) => (
              <tr key={d.fieldDefinitionId} data-field={d.fieldDefinitionId}>
                <td>{d.name}</td>
                <td>
                  {t(`fields.type.${d.dataType}`)}
                  {d.dataType === 'enum' ? <span class="muted"> ({(d.enumOptions ?? []).join(', ')})</span> : null}
                </td>
                <td>{t(`fields.category.${d.category ?? 'other'}` as 'fields.category.other')}</td>
                <td>
                  {d.required ? <Badge tone="info">{t('fields.required')}</Badge> : null} {d.unique ? <Badge tone="info">{t('fields.unique')}</Badge> : null}
                </td>
                <td class="actions">
                  <RowActions may={can('iam.templates.full')} onEdit={() => ed.edit(d)} onDelete={() => removal.ask(d)} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {removal.dialog}
    </EditorSection>
  );
}

function DefinitionForm(p: { def?: persons.FieldDefinition; onDone: () => void; onCancel: () => void }): JSX.Element {
  const d = p.def;
  const form = useForm<DefValues>({
    initial: {
      name: d?.name ?? '',
      dataType: d?.dataType ?? 'string',
      category: d?.category ?? 'other',
      required: d?.required ?? false,
      unique: d?.unique ?? false,
      enumOptions: (d?.enumOptions ?? []).join('\n'),
    },
    rules: {
      name: { required: true },
      enumOptions: { check: (v, all) => (all.dataType === 'enum' && !v.trim() ? t('fields.needOptions') : undefined) },
    },
    submit: (v) => {
      const body: persons.FieldDefinitionInput = {
        name: v.name.trim(),
        dataType: v.dataType as persons.FieldDefinition['dataType'],
        category: v.category,
        required: v.required,
        unique: v.unique,
      };
      if (v.dataType === 'enum') body.enumOptions = v.enumOptions.split('\n').map((x) => x.trim()).filter(Boolean);
      return d ? persons.updateFieldDefinition({ params: { fieldDefinitionId: d.fieldDefinitionId }, body }) : persons.createFieldDefinition({ body });
    },
    serverErrors: (e) => defErrors(e.serverMessage, serverText(e.serverMessage)),
    onDone: p.onDone,
  });
  return (
    <Form
      form={form}
      id="field-form"
      submitLabel={d ? t('form.save') : t('fields.create')}
      extraButtons={<CancelButton onClick={p.onCancel} />}
    >
      <div class="form-row">
        <TextField form={form} name="name" label={t('fields.name')} id="field-name" />
        <SelectField form={form} name="dataType" label={t('fields.type')} id="field-type" options={FIELD_TYPES.map((x) => ({ value: x, label: t(`fields.type.${x}`) }))} />
        <SelectField form={form} name="category" label={t('fields.category')} options={FIELD_CATEGORIES.map((x) => ({ value: x, label: t(`fields.category.${x}`) }))} />
      </div>
      {form.values.dataType === 'enum' ? <OptionsField form={form} /> : null}
      <CheckField form={form} name="required" label={t('fields.requiredLabel')} id="field-required" />
      <FieldError form={form} name="required" />
      <CheckField form={form} name="unique" label={t('fields.uniqueLabel')} />
      <FieldError form={form} name="unique" />
    </Form>
  );
}

/** A refusal beside a check box (the form layer shows it under text and select fields). */
function FieldError(p: { form: FormState<DefValues>; name: keyof DefValues }): JSX.Element | null {
  const err = p.form.errors[p.name];
  return err ? (
    <small class="field-error" role="alert" data-error-of={p.name}>
      {err}
    </small>
  ) : null;
}

function OptionsField(p: { form: FormState<DefValues> }): JSX.Element {
  const err = p.form.errors.enumOptions;
  return (
    <div class={`field${err ? ' invalid' : ''}`} data-field="enumOptions">
      <label for="field-options">{t('fields.options')}</label>
      <textarea id="field-options" rows={4} value={p.form.values.enumOptions} onInput={(e) => p.form.set('enumOptions', (e.target as HTMLTextAreaElement).value)} />
      <small class="hint">{t('fields.optionsHint')}</small>
      {err ? (
        <small class="field-error" role="alert">
          {err}
        </small>
      ) : null}
    </div>
  );
}

function Templates(p: { defs: persons.FieldDefinition[]; templates: persons.FieldTemplate[]; onChanged: () => void }): JSX.Element {
  const head = { title: t('fields.templates'), id: 'field-templates', newId: 'field-template-new', newLabel: t('fields.newTemplate') };
  const { ed, removal, section } = useFieldList<persons.FieldTemplate>(p.onChanged, head, {
    question: (x) => t('fields.askDeleteTemplate', { name: x.name }),
    remove: (x) => persons.deleteFieldTemplate({ params: { templateId: x.templateId } }),
  });
  return (
    <EditorSection {...section} keyOf={(x) => x.templateId} form={(x, done, cancel) => <TemplateForm defs={p.defs} template={x} onDone={done} onCancel={cancel} />}>
      {p.templates.length === 0 ? (
        <p class="muted">{t('fields.noTemplates')}</p>
      ) : (
        <ul class="plain" id="templates">
          {p.templates.map((x) => (
            <li key={x.templateId} data-template={x.templateId}>
              <strong>{x.name}</strong> <span class="muted">{(x.fields ?? []).map((f) => f.name + (f.required ? ' *' : '')).join(', ') || t('adm.none')}</span>{' '}
              <RowActions link may={can('iam.templates.full')} onEdit={() => ed.edit(x)} onDelete={() => removal.ask(x)} />
            </li>
          ))}
        </ul>
      )}
      {removal.dialog}
    </EditorSection>
  );
}

function TemplateForm(p: { defs: persons.FieldDefinition[]; template?: persons.FieldTemplate; onDone: () => void; onCancel: () => void }): JSX.Element {
  const [ids, setIds] = useState<number[]>((p.template?.fields ?? []).sort((a, b) => (a.position ?? 0) - (b.position ?? 0)).map((f) => f.fieldDefinitionId));
  const form = useForm<{ name: string; description: string; fields: string }>({
    initial: { name: p.template?.name ?? '', description: p.template?.description ?? '', fields: '' },
    rules: { name: { required: true } },
    submit: (v) => {
      const body = { name: v.name.trim(), description: v.description.trim(), fieldDefinitionIds: ids };
      return p.template ? persons.updateFieldTemplate({ params: { templateId: p.template.templateId }, body }) : persons.createFieldTemplate({ body });
    },
    serverErrors: (e) => (/^(template cannot require|field definition|invalid fieldDefinitionId)/.test(e.serverMessage) ? { fields: serverText(e.serverMessage) } : undefined),
    onDone: p.onDone,
  });
  const move = (i: number, d: -1 | 1) => {
    const next = [...ids];
    const j = i + d;
    if (j < 0 || j >= next.length) return;
    [next[i], next[j]] = [next[j]!, next[i]!];
    setIds(next);
  };
  const err = form.errors.fields;
  return (
    <Form
      form={form}
      id="field-template-form"
      submitLabel={p.template ? t('form.save') : t('fields.createTemplate')}
      extraButtons={<CancelButton onClick={p.onCancel} />}
    >
      <div class="form-row">
        <TextField form={form} name="name" label={t('fields.templateName')} />
        <TextField form={form} name="description" label={t('fields.description')} />
      </div>
      <div class={`field${err ? ' invalid' : ''}`} data-field="fields">
        <span>{t('fields.templateFields')}</span>
        <ol class="plain ordered">
          {ids.map((id, i) => {
            const d = p.defs.find((x) => x.fieldDefinitionId === id);
            return (
              <li key={id}>
                {d?.name ?? id}
                {d?.required ? ' *' : ''}{' '}
                <button type="button" class="link" onClick={() => move(i, -1)} aria-label={t('fields.up')}>
                  ↑
                </button>{' '}
                <button type="button" class="link" onClick={() => move(i, 1)} aria-label={t('fields.down')}>
                  ↓
                </button>{' '}
                <button type="button" class="link" onClick={() => setIds(ids.filter((x) => x !== id))}>
                  {t('fields.removeFromTemplate')}
                </button>
              </li>
            );
          })}
        </ol>
        <select
          aria-label={t('fields.addToTemplate')}
          value=""
          onChange={(e) => {
            const id = Number((e.target as HTMLSelectElement).value);
            if (id) setIds([...ids, id]);
          }}
        >
          <option value="">{t('fields.addToTemplate')}</option>
          {p.defs
            .filter((d) => !ids.includes(d.fieldDefinitionId))
            .map((d) => (
              <option key={d.fieldDefinitionId} value={d.fieldDefinitionId}>
                {d.name}
              </option>
            ))}
        </select>
        {err ? (
          <small class="field-error" role="alert">
            {err}
          </small>
        ) : null}
      </div>
    </Form>
  );
}
