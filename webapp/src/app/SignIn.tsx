// Sign-in and the password change the server demands before anything else.
import type { JSX } from 'preact';
import { useEffect } from 'preact/hooks';
import { isApiError } from '../core/api';
import { PASSWORD_MAX_BYTES } from '../core/endpoints/auth';
import { t } from '../core/i18n';
import { changePassword, operatorName, phase, signIn, signOut } from '../core/session';
import { Form, TextField, useForm } from '../ui/Form';

export function SignIn(): JSX.Element {
  const expired = phase.value === 'expired';
  const form = useForm({
    initial: { login: '', password: '' },
    rules: { login: { required: true } },
    submit: async (v) => {
      try {
        await signIn(v.login.trim(), v.password);
      } catch (e) {
        form.set('password', '');
        // Every failed sign-in answers alike: say it once, above the button.
        if (isApiError(e) && e.unauthorized) throw new Error(t('auth.invalid'));
        throw e;
      }
    },
  });
  // The operator types the login first.
  useEffect(() => document.getElementById('login')?.focus(), []);
  return (
    <main class="card" id="signin">
      <h1>{t('auth.signInTitle')}</h1>
      {expired ? (
        <p class="note warn" id="session-expired" role="status">
          {t('auth.expired')}
        </p>
      ) : null}
      <Form form={form} id="login-form" submitLabel={t('auth.signIn')}>
        <TextField form={form} name="login" id="login" label={t('auth.login')} autoComplete="username" />
        <TextField form={form} name="password" id="password" type="password" label={t('auth.password')} autoComplete="current-password" />
      </Form>
    </main>
  );
}

export function PasswordChange(): JSX.Element {
  const form = useForm({
    initial: { currentPassword: '', newPassword: '', repeat: '' },
    rules: {
      currentPassword: { required: true },
      newPassword: { required: true, maxBytes: PASSWORD_MAX_BYTES },
      repeat: { required: true },
    },
    check: (v) => (v.repeat && v.newPassword !== v.repeat ? { repeat: t('auth.mismatch') } : undefined),
    fieldCodes: { invalid_current_password: 'currentPassword', default_password_forbidden: 'newPassword', weak_password: 'newPassword' },
    submit: (v) => changePassword(v.currentPassword, v.newPassword),
  });
  return (
    <main class="card" id="change-password">
      <h1>{t('auth.changeTitle')}</h1>
      <p class="notice">{t('auth.changeNotice')}</p>
      <p class="muted">{t('auth.who', { name: operatorName() })}</p>
      <Form
        form={form}
        id="password-form"
        submitLabel={t('auth.change')}
        extraButtons={
          <button type="button" id="logout" onClick={() => void signOut()}>
            {t('auth.signOut')}
          </button>
        }
      >
        <TextField form={form} name="currentPassword" id="current-password" type="password" label={t('auth.currentPassword')} autoComplete="current-password" />
        <TextField form={form} name="newPassword" id="new-password" type="password" label={t('auth.newPassword')} autoComplete="new-password" />
        <TextField form={form} name="repeat" id="repeat-password" type="password" label={t('auth.repeatPassword')} autoComplete="new-password" />
      </Form>
    </main>
  );
}
