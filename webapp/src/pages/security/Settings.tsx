// The security settings: how long an idle session lasts, the password policy, whether an empty
// password is allowed and whether an operator must change a password set by someone else.
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import * as ops from '../../core/endpoints/operators';
import { t } from '../../core/i18n';
import type { PageProps } from '../../core/router';
import { can } from '../../core/session';
import { Loaded, PageHead, Section } from '../../ui/common';
import { CheckField, Form, SelectField, TextField, useForm } from '../../ui/Form';
import { useResource } from '../../ui/resource';
import { SecurityTabs } from './shared';

export default function Settings(_p: PageProps): JSX.Element {
  const [refresh, setRefresh] = useState(0);
  const settings = useResource((signal) => ops.getSecuritySettings({ signal }), [refresh]);
  return (
    <div class="page" id="page-security-settings">
      <PageHead title={t('nav.securitySettings')} />
      <SecurityTabs />
      <Loaded r={settings}>{(s) => <SettingsForm key={refresh} settings={s} onDone={() => setRefresh((r) => r + 1)} />}</Loaded>
    </div>
  );
}

type Values = { sessionIdleMinutes: string; passwordPolicy: string; allowEmptyPassword: boolean; forcePasswordChange: boolean };

function SettingsForm(p: { settings: ops.SecuritySettings; onDone: () => void }): JSX.Element {
  const [saved, setSaved] = useState(false);
  const form = useForm<Values>({
    initial: {
      sessionIdleMinutes: String(p.settings.sessionIdleMinutes),
      passwordPolicy: p.settings.passwordPolicy,
      allowEmptyPassword: p.settings.allowEmptyPassword,
      forcePasswordChange: p.settings.forcePasswordChange,
    },
    rules: ops.SETTINGS_RULES,
    submit: (v) =>
      ops.putSecuritySettings({
        body: {
          sessionIdleMinutes: Number(v.sessionIdleMinutes),
          passwordPolicy: v.passwordPolicy as ops.SecuritySettings['passwordPolicy'],
          allowEmptyPassword: v.allowEmptyPassword,
          forcePasswordChange: v.forcePasswordChange,
        },
      }),
    onDone: () => {
      setSaved(true);
      p.onDone();
    },
  });
  const may = can('security.operators.full');
  return (
    <Section title={t('nav.securitySettings')} id="security-settings">
      <Form form={form} id="settings-form" submitLabel={t('form.save')} readOnly={may ? undefined : t('settings.readOnly')}>
        <TextField form={form} name="sessionIdleMinutes" label={t('settings.idle')} type="number" hint={t('settings.idleHint')} />
        <SelectField
          form={form}
          name="passwordPolicy"
          label={t('settings.policy')}
          options={ops.PASSWORD_POLICIES.map((x) => ({ value: x, label: t(`settings.policy.${x}`) }))}
        />
        <CheckField form={form} name="allowEmptyPassword" label={t('settings.allowEmpty')} />
        <CheckField form={form} name="forcePasswordChange" label={t('settings.forceChange')} />
        {saved ? <p class="ok-text">{t('adm.saved')}</p> : null}
      </Form>
    </Section>
  );
}
