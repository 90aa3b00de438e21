// The secret store: the secrets by usage (backup passwords, HTTPS pairs, archive passwords,
// secure-channel and card keys), their description and metadata, a new secret and the deletion of
// one. A value goes to the server once, from a password field that is emptied when it is sent,
// and is never shown: the store answers with descriptions only.
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import * as eq from '../../core/endpoints/equipment';
import * as pf from '../../core/endpoints/platform';
import { formatDateTime } from '../../core/format';
import { t, tOr } from '../../core/i18n';
import { setQuery, type PageProps } from '../../core/router';
import { can } from '../../core/session';
import { Outcome } from '../../ui/action';
import { Badge, ColumnHeads, Loaded, PageHead, Section } from '../../ui/common';
import { CancelButton, useConfirmed } from '../../ui/confirmed';
import { RowCommand } from '../../ui/EditorSection';
import { Form, SelectField, TextField, useForm } from '../../ui/Form';
import { useResource } from '../../ui/resource';
import { SystemTabs } from './shared';

export default function Secrets(p: PageProps): JSX.Element {
  const usage = p.query.get('usage') ?? '';
  const list = useResource((signal) => pf.listSecrets({ signal, query: usage ? { usage } : {} }), [usage]);
  const [adding, setAdding] = useState(false);
  const removal = useConfirmed<pf.SecretMeta>({
    question: (s) => t('sec.askDelete', { name: s.name ?? s.ref }),
    detail: () => t('sec.deleteWarning'),
    run: async (s) => {
      await pf.deleteSecret({ params: { ref: s.ref } });
      list.reload();
      return t('sec.deleted', { name: s.name ?? s.ref });
    },
  });
  return (
    <div class="page" id="page-secrets">
      <PageHead title={t('nav.secrets')}>
        <label>
          {t('sec.usage')}{' '}
          <select id="secret-usage" value={usage} onChange={(e) => setQuery({ usage: (e.target as HTMLSelectElement).value })}>
            <option value="">{t('common.all')}</option>
            {pf.USAGES.map((u) => (
              <option key={u} value={u}>
                {t(`sec.usages.${u}`)}
              </option>
            ))}
          </select>
        </label>
        {can(eq.RIGHTS.secretsAdd) ? (
          <button type="button" id="secret-new" onClick={() => setAdding(!adding)}>
            {t('sec.new')}
          </button>
        ) : null}
      </PageHead>
      <SystemTabs />
      {adding ? <SecretForm usage={usage} onDone={() => (setAdding(false), list.reload())} onCancel={() => setAdding(false)} /> : null}
      <Outcome note={removal.note} block />
      <Section title={t('sec.list')} id="secrets">
        <Loaded r={list}>
          {(r) =>
            (r.items ?? []).length === 0 ? (
              <p class="muted">{t('sec.none')}</p>
            ) : (
              <table class="data">
                <ColumnHeads cols={['sec.name', 'sec.type', 'sec.usage', 'sec.meta', 'sec.changed', 'eq.actions']} />
                <tbody>
                  {(r.items ?? []).map((s) => (
                    <tr key={s.ref} data-secret={s.ref}>
                      <td>
                        {s.name || t('sec.unnamed')}
                        <div class="muted">
                          <code>{s.ref}</code>
                        </div>
                        {s.description ? <div class="muted">{s.description}</div> : null}
                      </td>
                      <td>{tOr(`sec.types.${s.materialType ?? ''}`, s.materialType ?? '')}</td>
                      <td>
                        {(s.usages ?? []).map((u) => (
                          <Badge key={u} tone="info">
                            {tOr(`sec.usages.${u}`, u)}
                          </Badge>
                        ))}
                      </td>
                      <td>
                        <Meta s={s} />
                      </td>
                      <td class="time">{formatDateTime((s.updatedAt ?? s.createdAt ?? '').replace(' ', 'T') + 'Z')}</td>
                      <td>
                        <RowCommand may={can(eq.RIGHTS.secretsFull)} label={t('eq.delete')} action="delete" class="link" onClick={() => removal.ask(s)} />
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )
          }
        </Loaded>
      </Section>
      {removal.dialog}
    </div>
  );
}

/** What the store says of a secret besides its value: its length and a certificate's names and dates. */
function Meta(p: { s: pf.SecretMeta }): JSX.Element {
  const m = p.s.metadata ?? {};
  const cert = ['subject', 'issuer', 'notBefore', 'notAfter', 'fingerprint'].filter((k) => typeof m[k] === 'string' && m[k]);
  return (
    <span>
      {p.s.lengthBytes ? t('sec.length', { n: p.s.lengthBytes }) : ''}
      {cert.map((k) => (
        <div key={k} class="muted">
          {t(`sec.cert.${k as 'subject'}`)}: {String(m[k])}
        </div>
      ))}
    </span>
  );
}

interface Values extends Record<string, unknown> {
  name: string;
  description: string;
  materialType: string;
  usage: string;
  value: string;
}

function SecretForm(p: { usage: string; onDone: () => void; onCancel: () => void }): JSX.Element {
  const form = useForm<Values>({
    initial: { name: '', description: '', materialType: p.usage === 'server_tls' ? 'certificate_pair' : 'passphrase', usage: p.usage || 'backup_encryption', value: '' },
    rules: { name: { required: true }, value: { required: true } },
    submit: async (v) => {
      try {
        await pf.createSecret({ body: { name: v.name.trim(), description: v.description.trim(), materialType: v.materialType, usages: v.usage ? [v.usage] : [], value: v.value } });
      } finally {
        // The value is not kept in the page, sent or refused.
        form.set('value', '');
      }
    },
    onDone: p.onDone,
  });
  return (
    <Section title={t('sec.new')} id="secret-form">
      <Form
        form={form}
        id="secret"
        submitLabel={t('eq.create')}
        extraButtons={<CancelButton onClick={p.onCancel} />}
      >
        <TextField form={form} name="name" label={t('sec.name')} />
        <TextField form={form} name="description" label={t('sec.description')} />
        <SelectField form={form} name="materialType" label={t('sec.type')} options={pf.MATERIAL_TYPES.map((x) => ({ value: x, label: t(`sec.types.${x}`) }))} />
        <SelectField form={form} name="usage" label={t('sec.usage')} options={pf.USAGES.map((x) => ({ value: x, label: t(`sec.usages.${x}`) }))} />
        {form.values.materialType === 'certificate_pair' || form.values.materialType === 'private_key' || form.values.materialType === 'certificate' ? (
          <div class={`field${form.errors.value ? ' invalid' : ''}`} data-field="value">
            <label for="f-value">{t('sec.value')}</label>
            <textarea class="code" id="f-value" rows={6} spellcheck={false} autoComplete="off" value={form.values.value} onInput={(e) => form.set('value', (e.target as HTMLTextAreaElement).value)} onBlur={() => form.blur('value')} />
            <small class="hint">{t('sec.pemHint')}</small>
            {form.errors.value ? <small class="field-error">{form.errors.value}</small> : null}
          </div>
        ) : (
          <TextField form={form} name="value" label={t('sec.value')} type="password" autoComplete="new-password" hint={t('sec.valueHint')} />
        )}
      </Form>
    </Section>
  );
}
