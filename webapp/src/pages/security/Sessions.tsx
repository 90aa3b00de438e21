// The open sessions of operators, most recently used first, and ending one (confirmed); the
// operator's own session is marked and not offered.
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import * as ops from '../../core/endpoints/operators';
import { formatDateTime } from '../../core/format';
import { t } from '../../core/i18n';
import type { PageProps } from '../../core/router';
import { can } from '../../core/session';
import { Outcome, useAction } from '../../ui/action';
import { Badge, Confirm, Loaded, PageHead } from '../../ui/common';
import { useResource } from '../../ui/resource';
import { SecurityTabs } from './shared';

export default function Sessions(_p: PageProps): JSX.Element {
  const [refresh, setRefresh] = useState(0);
  const list = useResource((signal, background) => ops.listSessions({ signal, background }), [refresh], { pollMs: 30_000 });
  const [ending, setEnding] = useState<ops.Session | null>(null);
  const act = useAction();
  return (
    <div class="page" id="page-sessions">
      <PageHead title={t('nav.sessions')}>
        <button type="button" onClick={() => setRefresh((r) => r + 1)}>
          {t('common.refresh')}
        </button>
      </PageHead>
      <SecurityTabs />
      <Outcome note={act.note} block />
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
                  <td title={s.userAgent}>{s.remoteAddr ?? ''}</td>
                  <td>
                    {can('security.operators.full') && !s.current ? (
                      <button type="button" data-action="end" onClick={() => setEnding(s)}>
                        {t('sessions.end')}
                      </button>
                    ) : null}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Loaded>
      <Confirm
        open={ending !== null}
        title={t('confirm.title')}
        busy={act.busy}
        onCancel={() => setEnding(null)}
        onConfirm={() =>
          ending &&
          void act
            .run(async () => {
              const r = await ops.endSession({ params: { sessionId: ending.id } });
              setRefresh((x) => x + 1);
              return r.alreadyRevoked ? t('sessions.alreadyEnded') : t('sessions.ended', { login: ending.operatorLogin ?? '' });
            })
            .finally(() => setEnding(null))
        }
      >
        <p>{ending ? t('sessions.askEnd', { login: ending.operatorDisplayName || ending.operatorLogin || '' }) : ''}</p>
      </Confirm>
    </div>
  );
}
