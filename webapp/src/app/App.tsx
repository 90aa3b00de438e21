// The application: the session decides between the sign-in page, the password change and the
// pages; the route in the address survives a sign-in, so an expired session comes back to the
// page it left.
import type { JSX } from 'preact';
import { useEffect } from 'preact/hooks';
import { ErrorNote } from '../ui/common';
import { t } from '../core/i18n';
import { resetLive } from '../core/live';
import { loadSession, phase } from '../core/session';
import { activeStreams } from '../core/stream';
import { useResource } from '../ui/resource';
import { Shell } from './Shell';
import { PasswordChange, SignIn } from './SignIn';

export function App(): JSX.Element {
  const first = useResource(() => loadSession(), []);
  const p = phase.value;

  useEffect(() => {
    if (p === 'signedIn') return;
    // Signed out or expired: no stream keeps running for a session that is gone.
    resetLive();
    for (const s of activeStreams.value) s.stop();
  }, [p]);

  if (p === 'loading') {
    return first.error ? <ErrorNote error={first.error} retry={first.reload} /> : <p class="muted boot">{t('app.loading')}</p>;
  }
  if (p === 'signedOut' || p === 'expired') return <SignIn />;
  if (p === 'passwordChange') return <PasswordChange />;
  return <Shell />;
}
