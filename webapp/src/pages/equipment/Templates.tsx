// Equipment settings templates: the stored settings of DALV readers (device settings, I/O map,
// reader profile) by name and models, each with its kind (full or partial). Card keys are masked
// by the server; the page shows them only as set or not set, and an edit sends the mask back,
// which keeps the stored key.
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import * as eq from '../../core/endpoints/equipment';
import { t } from '../../core/i18n';
import type { PageProps } from '../../core/router';
import { can } from '../../core/session';
import { Outcome } from '../../ui/action';
import { Badge, Loaded, PageHead, Section } from '../../ui/common';
import { CancelButton, useConfirmed } from '../../ui/confirmed';
import { Form, TextField, useForm } from '../../ui/Form';
import { useResource } from '../../ui/resource';
import { EquipmentTabs, ValueList } from './shared';

export default function Templates(_p: PageProps): JSX.Element {
  const list = useResource((signal) => eq.listTemplates({ signal }), []);
  const [editing, setEditing] = useState<eq.EquipmentTemplate | 'new' | null>(null);
  const removal = useConfirmed<eq.EquipmentTemplate>({
    question: (x) => t('devtpl.askDelete', { name: x.name }),
    run: async (x) => {
      await eq.deleteTemplate({ params: { templateId: x.templateId } });
      list.reload();
      return t('devtpl.deleted', { name: x.name });
    },
  });
  return (
    <div class="page" id="page-templates">
      <PageHead title={t('nav.templates')}>
        {can(eq.RIGHTS.add) ? (
          <button type="button" id="template-new" onClick={() => setEditing('new')}>
            {t('devtpl.new')}
          </button>
        ) : null}
      </PageHead>
      <EquipmentTabs />
      <Outcome note={removal.note} block />
      {editing ? (
        <TemplateForm
          template={editing === 'new' ? undefined : editing}
          onDone={() => (setEditing(null), list.reload())}
          onCancel={() => setEditing(null)}
        />
      ) : null}
      <Loaded r={list}>
        {(items) =>
          (items ?? []).length === 0 ? (
            <p class="muted">{t('devtpl.none')}</p>
          ) : (
            <div class="grid">
              {(items ?? []).map((x) => (
                <Section
                  key={x.templateId}
                  title={x.name}
                  id={`template-${x.templateId}`}
                  actions={
                    <>
                      <Badge tone={x.kind === 'full' ? 'ok' : 'info'}>{t(x.kind === 'full' ? 'devtpl.full' : 'devtpl.partial')}</Badge>
                      {can(eq.RIGHTS.full) ? (
                        <>
                          <button type="button" class="link" onClick={() => setEditing(x)}>
                            {t('eq.edit')}
                          </button>
                          <button type="button" class="link" onClick={() => removal.ask(x)}>
                            {t('eq.delete')}
                          </button>
                        </>
                      ) : null}
                    </>
                  }
                >
                  <p class="muted">{t('devtpl.models', { models: x.models.map((m) => (m === 'all' ? t('devtpl.allModels') : m)).join(', ') })}</p>
                  <ValueList value={x.settings} empty={t('devtpl.noSettings')} />
                </Section>
              ))}
            </div>
          )
        }
      </Loaded>
      {removal.dialog}
    </div>
  );
}

interface Values extends Record<string, unknown> {
  name: string;
  models: string;
  settings: string;
}

function TemplateForm(p: { template?: eq.EquipmentTemplate; onDone: () => void; onCancel: () => void }): JSX.Element {
  const x = p.template;
  const form = useForm<Values>({
    initial: { name: x?.name ?? '', models: (x?.models ?? ['all']).join(', '), settings: JSON.stringify(x?.settings ?? {}, null, 2) },
    rules: { name: { required: true }, models: { required: true } },
    check: (v) => {
      try {
        const s = JSON.parse(v.settings || '{}') as unknown;
        if (!s || typeof s !== 'object' || Array.isArray(s)) return { settings: t('devtpl.settingsObject') };
      } catch {
        return { settings: t('devtpl.settingsJson') };
      }
      return undefined;
    },
    submit: async (v) => {
      const body: eq.EquipmentTemplateBody = {
        name: v.name.trim(),
        models: v.models
          .split(/[\s,;]+/)
          .map((m) => m.trim())
          .filter(Boolean),
        settings: JSON.parse(v.settings || '{}') as Record<string, unknown>,
      };
      if (x) await eq.updateTemplate({ params: { templateId: x.templateId }, body });
      else await eq.createTemplate({ body });
    },
    onDone: p.onDone,
  });
  return (
    <Section title={x ? t('devtpl.edit', { name: x.name }) : t('devtpl.new')} id="template-form">
      <Form
        form={form}
        id="template"
        submitLabel={x ? t('eq.save') : t('eq.create')}
        extraButtons={<CancelButton onClick={p.onCancel} />}
      >
        <TextField form={form} name="name" label={t('devtpl.name')} />
        <TextField form={form} name="models" label={t('devtpl.modelsField')} hint={t('devtpl.modelsHint')} />
        <div class={`field${form.errors.settings ? ' invalid' : ''}`} data-field="settings">
          <label for="f-settings">{t('devtpl.settings')}</label>
          <textarea class="code" id="f-settings" rows={12} spellcheck={false} value={form.values.settings} onInput={(e) => form.set('settings', (e.target as HTMLTextAreaElement).value)} />
          <small class="hint">{t('devtpl.settingsHint')}</small>
          {form.errors.settings ? (
            <small class="field-error" role="alert">
              {form.errors.settings}
            </small>
          ) : null}
        </div>
      </Form>
    </Section>
  );
}
