// The open sessions of operators, most recently used first, and ending one (confirmed); the
// operator's own session is marked and not offered.
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import * as ops from '../../core/endpoints/operators';
import { browserName, formatDateTime } from '../../core/format';
import { t } from '../../core/i18n';
import type { PageProps } from '../../core/router';
import { can } from '../../core/session';
import { Outcome } from '../../ui/action';
import { Badge, Loaded, PageHead } from '../../ui/common';
import { useConfirmed } from '../../ui/confirmed';
import { RowCommand } from '../../ui/EditorSection';
import { useResource } from '../../ui/resource';
import { SecurityTabs } from './shared';

export default function Sessions(_p: PageProps): JSX.Element {
  const [refresh, setRefresh] = useState(0);
  const list = useResource((signal, background) => ops.listSessions({ signal, background }), [refresh], { pollMs: 30_000 });
  const ending = useConfirmed<ops.Session>({
    question: (s) => t('sessions.askEnd', { login: s.operatorDisplayName || s.operatorLogin || '' }),
    run: async (s) => {
      const r = await ops.endSession({ params: { sessionId: s.id } });
      setRefresh((x) => x + 1);
      return r.alreadyRevoked ? t('sessions.alreadyEnded') : t('sessions.ended', { login: s.operatorLogin ?? '' });
    },
  });
  return (
    <div class="page" id="page-sessions">
      <PageHead title={t('nav.sessions')}>
        <button type="button" onClick={() => setRefresh((r) => r + 1)}>
          {t('common.refresh')}
        </button>
      </PageHead>
      <SecurityTabs />
      <Outcome note={ending.note} block />
      <Loaded r={list}>
        {(l) => (
          <table class="data" id="sessions">
            <thead>
              <tr>
                <th scope="col">{t('ops.login')}</th>
                <th scope="col">{t('ops.role')}</th>
                <th scope="col">{t('sessions.started')}</th>
                <th scope="col">{t('sessions.lastSeen')}</th>
                <th scope="col">{t('sessions.expires')}</th>
                <th scope="col">{t('sessions.browser')}</th>
                <th scope="col">{t('sessions.from')}</th>
                <th scope="col" />
              </tr>
            </thead>
            <tbody>
              {(l.items ?? []).map((s) => (
                <tr key={s.id} data-session={s.id} data-login={s.operatorLogin}>
                  <td>
                    {s.operatorDisplayName || s.operatorLogin} {s.current ? <Badge tone="info">{t('sessions.current')}</Badge> : null}
                  </td>
                  <td>{s.roleName ?? ''}</td>
                  <td>{formatDateTime(s.createdAt)}</td>
                  <td>{formatDateTime(s.lastSeenAt)}</td>
                  <td>{formatDateTime(s.expiresAt)}</td>
                  <td data-browser>{browserName(s.userAgent)}</td>
                  <td>{s.remoteAddr ?? ''}</td>
                  <td>
                    <RowCommand may={can('security.operators.full') && !s.current} label={t('sessions.end')} action="end" onClick={() => ending.ask(s)} />
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Loaded>
      {ending.dialog}
    </div>
  );
}
