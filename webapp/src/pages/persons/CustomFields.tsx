// A person's custom fields: the field template (which fields the person has) and their values,
// each entered with its field's input; the server's refusals (a value the field cannot hold, a
// required field left empty, a unique value another person holds) beside the field they name.
// Values outside the template are shown apart and can be removed.
import { Fragment, type JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { isApiError } from '../../core/api';
import { describeError } from '../../core/errors';
import * as persons from '../../core/endpoints/persons';
import { t } from '../../core/i18n';
import { showFieldValue } from '../../core/personFields';
import { can } from '../../core/session';
import { Outcome, useAction } from '../../ui/action';
import { Loaded, Section } from '../../ui/common';
import { Options } from '../../ui/Options';
import { useResource } from '../../ui/resource';
import { FieldInput } from './shared';

export function CustomFieldsSection(p: { person: persons.Person }): JSX.Element {
  const [refresh, setRefresh] = useState(0);
  const fields = useResource((signal) => persons.getCustomFields({ params: { personId: p.person.personId }, signal }), [p.person.personId, refresh]);
  const templates = useResource((signal) => persons.listFieldTemplates({ signal }), [], { enabled: can('iam.templates.read') });
  const [editing, setEditing] = useState(false);
  const drop = useAction();
  const mayEdit = can('iam.persons.full');
  return (
    <Section
      title={t('fields.person')}
      id="person-fields"
      actions={
        mayEdit && !editing ? (
          <button type="button" id="fields-edit" onClick={() => setEditing(true)}>
            {t('adm.edit')}
          </button>
        ) : null
      }
    >
      <Loaded r={fields}>
        {(cf) =>
          editing ? (
            <FieldsForm
              cf={cf}
              templates={templates.data ?? (cf.template ? [cf.template] : [])}
              onDone={() => {
                setEditing(false);
                setRefresh((r) => r + 1);
              }}
              onCancel={() => setEditing(false)}
            />
          ) : (
            <>
              <p class="muted">{cf.template ? t('fields.templateIs', { name: cf.template.name }) : t('fields.noTemplate')}</p>
              <dl class="props" id="person-field-values">
                {(cf.values ?? [])
                  .filter((v) => v.editable)
                  .map((v) => (
                    <Fragment key={v.valueId}>
                      <dt>{v.fieldName}</dt>
                      <dd data-field-value={v.fieldDefinitionId}>{showFieldValue(v.value, v.dataType)}</dd>
                    </Fragment>
                  ))}
              </dl>
              <OutOfTemplate cf={cf} />
              {mayEdit && (cf.values ?? []).some((v) => !v.editable) ? (
                <button
                  type="button"
                  disabled={drop.busy}
                  onClick={() =>
                    void drop.run(async () => {
                      await persons.dropOutOfTemplate({ params: { personId: p.person.personId } });
                      setRefresh((r) => r + 1);
                      return t('fields.dropped');
                    })
                  }
                >
                  {t('fields.dropOutside')}
                </button>
              ) : null}
              <Outcome note={drop.note} />
            </>
          )
        }
      </Loaded>
    </Section>
  );
}

function OutOfTemplate(p: { cf: persons.CustomFields }): JSX.Element | null {
  const outside = (p.cf.values ?? []).filter((v) => !v.editable);
  if (!outside.length) return null;
  return (
    <>
      <h3>{t('fields.outside')}</h3>
      <dl class="props muted">
        {outside.map((v) => (
          <Fragment key={v.valueId}>
            <dt>{v.fieldName}</dt>
            <dd>{showFieldValue(v.value, v.dataType)}</dd>
          </Fragment>
        ))}
      </dl>
    </>
  );
}

function FieldsForm(p: { cf: persons.CustomFields; templates: persons.FieldTemplate[]; onDone: () => void; onCancel: () => void }): JSX.Element {
  const [templateId, setTemplateId] = useState<number | null>(p.cf.templateId ?? null);
  const stored = new Map((p.cf.values ?? []).map((v) => [v.fieldDefinitionId, v.value]));
  const [values, setValues] = useState<Map<number, string>>(new Map());
  const [errors, setErrors] = useState<Map<number, string>>(new Map());
  const [formError, setFormError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const tpl = p.templates.find((x) => x.templateId === templateId);
  const fields = [...(tpl?.fields ?? [])].sort((a, b) => (a.position ?? 0) - (b.position ?? 0));
  useEffect(() => setErrors(new Map()), [templateId]);
  const valueOf = (id: number) => values.get(id) ?? stored.get(id) ?? '';

  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setFormError(null);
    setErrors(new Map());
    try {
      await persons.putCustomFields({
        params: { personId: p.cf.personId },
        body: { templateId, values: fields.map((f) => ({ fieldDefinitionId: f.fieldDefinitionId, value: valueOf(f.fieldDefinitionId) })) },
      });
      p.onDone();
    } catch (err) {
      const issues = isApiError(err) ? ((err.body as { fieldErrors?: persons.FieldIssue[] })?.fieldErrors ?? []) : [];
      if (issues.length) {
        setErrors(new Map(issues.map((i) => [i.fieldDefinitionId, i.message])));
        setFormError(t('form.fixErrors'));
      } else setFormError(describeError(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form class="form" id="fields-form" onSubmit={(e) => void submit(e)} noValidate>
      <div class="field" data-field="template">
        <label for="fields-template">{t('fields.template')}</label>
        <select id="fields-template" value={templateId ?? ''} onChange={(e) => setTemplateId(Number((e.target as HTMLSelectElement).value) || null)}>
          <Options items={p.templates} value={(x) => x.templateId} label={(x) => x.name} none={t('fields.noTemplate')} />
        </select>
        {!templateId ? <small class="hint">{t('fields.noTemplateNote')}</small> : null}
      </div>
      {fields.map((f) => {
        const err = errors.get(f.fieldDefinitionId);
        const id = `pf-${f.fieldDefinitionId}`;
        return (
          <div class={`field${err ? ' invalid' : ''}`} key={f.fieldDefinitionId} data-field={`field-${f.fieldDefinitionId}`}>
            <label for={id}>
              {f.name}
              {f.required ? ' *' : ''}
            </label>
            <FieldInput
              id={id}
              def={f}
              value={valueOf(f.fieldDefinitionId)}
              invalid={!!err}
              describedBy={err ? `${id}-error` : undefined}
              onInput={(v) => setValues((prev) => new Map(prev).set(f.fieldDefinitionId, v))}
            />
            {f.unique ? <small class="hint">{t('fields.uniqueHint')}</small> : null}
            {err ? (
              <small class="field-error" id={`${id}-error`} role="alert">
                {err}
              </small>
            ) : null}
          </div>
        );
      })}
      {formError ? (
        <p class="error" role="alert" data-form-error>
          {formError}
        </p>
      ) : null}
      <div class="buttons">
        <button type="submit" disabled={busy} id="fields-form-submit">
          {busy ? t('form.saving') : t('form.save')}
        </button>
        <button type="button" onClick={p.onCancel}>
          {t('form.cancel')}
        </button>
      </div>
    </form>
  );
}
