// Journal archives: the state of archiving and its settings, an archive run started by the
// operator (a job), the archive files with their manifests, and viewing sessions: sealed archive
// files opened read-only with their integrity verdict and browsed in the journal list.
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import * as journal from '../../core/endpoints/journal';
import { Outcome, useAction } from '../../ui/action';
import { formatDateTime, formatNumber, formatSize } from '../../core/format';
import { t } from '../../core/i18n';
import { startJob } from '../../core/jobs';
import { href, type PageProps } from '../../core/router';
import { can } from '../../core/session';
import { Badge, Loaded, PageHead, Section } from '../../ui/common';
import { useResource } from '../../ui/resource';
import { JournalTabs, openSessions } from './shared';

export default function Archives(_p: PageProps): JSX.Element {
  const [refresh, setRefresh] = useState(0);
  const status = useResource((signal, background) => journal.archiveStatus({ signal, background }), [refresh], { pollMs: 30_000 });
  const files = useResource((signal) => journal.archiveFiles({ signal }), [refresh]);
  const [picked, setPicked] = useState<Set<string>>(new Set());
  const [password, setPassword] = useState('');
  const action = useAction();
  const reload = () => setRefresh((r) => r + 1);

  const run = () =>
    void startJob({
      kind: 'journal.archiveRun',
      title: t('archives.runJob'),
      link: href('archives'),
      run: async () => {
        const s = await journal.archiveRun({});
        reload();
        return { ok: s.ok, text: s.ok ? t('archives.ran', { segments: s.segmentsExported, events: formatNumber(s.eventsExported), pruned: s.segmentsPruned }) : (s.error ?? '') };
      },
    });

  const open = () =>
    action.run(async () => {
      const s = await journal.openArchiveSession({ body: { files: [...picked], ...(password ? { password } : {}) } });
      openSessions.value = [s, ...openSessions.value.filter((x) => x.sessionId !== s.sessionId)];
      setPassword('');
      setPicked(new Set());
    });
  // A session the server no longer knows is gone all the same.
  const close = (id: string) =>
    action.run(() => journal.closeArchiveSession({ params: { sessionId: id } }).then(() => undefined)).finally(() => {
      openSessions.value = openSessions.value.filter((x) => x.sessionId !== id);
    });

  return (
    <div class="page" id="page-archives">
      <PageHead title={t('nav.archives')}>
        {can('journal.archive.add') ? (
          <button type="button" id="archive-run" disabled={status.data?.running} onClick={run}>
            {t('archives.run')}
          </button>
        ) : null}
      </PageHead>
      <JournalTabs />
      <Outcome note={action.note} block />
      <div class="grid">
        <Section title={t('archives.state')} id="archive-state">
          <Loaded r={status}>
            {(s) => (
              <dl class="props">
                <dt>{t('archives.sealed')}</dt>
                <dd>{formatNumber(s.sealedSegments)}</dd>
                <dt>{t('archives.pending')}</dt>
                <dd>{t('archives.pendingText', { exp: s.pendingExport, prune: s.pendingPrune })}</dd>
                <dt>{t('archives.auto')}</dt>
                <dd>
                  {s.settings.autoArchiveEnabled
                    ? t('archives.autoOn', { n: s.settings.frequencyCount, unit: t(s.settings.frequencyUnit === 'months' ? 'archives.months' : 'archives.days'), at: s.settings.startTime })
                    : t('archives.autoOff')}
                </dd>
                <dt>{t('archives.dir')}</dt>
                <dd>{s.settings.archiveDir}</dd>
                <dt>{t('archives.encryption')}</dt>
                <dd>{s.settings.passwordSet ? t('archives.encrypted') : t('archives.plain')}</dd>
                <dt>{t('archives.lastRun')}</dt>
                <dd>
                  {s.lastRun ? (
                    <>
                      <Badge tone={s.lastRun.ok ? 'ok' : 'bad'}>{s.lastRun.ok ? t('jobs.done') : t('jobs.failed')}</Badge> {formatDateTime(s.lastRun.finishedAt)}{' '}
                      {s.lastRun.error ? <span class="error">{s.lastRun.error}</span> : null}
                    </>
                  ) : (
                    t('integrity.never')
                  )}
                </dd>
                {s.settings.nextRunAt ? (
                  <>
                    <dt>{t('archives.nextRun')}</dt>
                    <dd>{formatDateTime(s.settings.nextRunAt)}</dd>
                  </>
                ) : null}
                {s.settings.lastError ? (
                  <>
                    <dt>{t('archives.lastError')}</dt>
                    <dd class="error">{s.settings.lastError}</dd>
                  </>
                ) : null}
              </dl>
            )}
          </Loaded>
        </Section>
        <Section title={t('archives.sessions')} id="archive-sessions">
          {openSessions.value.length === 0 ? <p class="muted">{t('archives.noSessions')}</p> : null}
          <ul class="plain">
            {openSessions.value.map((s) => (
              <li key={s.sessionId} data-session={s.sessionId}>
                <Badge tone={s.integrity?.ok ? 'ok' : 'bad'}>{s.integrity?.ok ? t('archives.verdictOk') : t('archives.verdictBad')}</Badge> {s.files.join(', ')} ·{' '}
                {t('archives.sessionRange', { n: formatNumber(s.count ?? 0), from: formatDateTime(s.fromTsMs), to: formatDateTime(s.toTsMs) })}{' '}
                <a href={href('journal', {}, { archive: s.sessionId })} data-browse={s.sessionId}>
                  {t('archives.browse')}
                </a>{' '}
                <button type="button" class="link" onClick={() => void close(s.sessionId)}>
                  {t('archives.close')}
                </button>
                {s.integrity && !s.integrity.ok ? (
                  <ul>
                    {(s.integrity.violations ?? []).map((v, i) => (
                      <li key={i} class="error">
                        {v}
                      </li>
                    ))}
                  </ul>
                ) : null}
                {s.expiresAt ? <div class="muted">{t('archives.expires', { time: formatDateTime(s.expiresAt) })}</div> : null}
              </li>
            ))}
          </ul>
        </Section>
      </div>
      <Section title={t('archives.files')} id="archive-files">
        <Loaded r={files}>
          {(f) =>
            f.files.length === 0 ? (
              <p class="muted">{t('archives.noFiles', { dir: f.dir })}</p>
            ) : (
              <>
                <table class="data">
                  <thead>
                    <tr>
                      <th scope="col">{t('alarms.pick')}</th>
                      <th scope="col">{t('archives.file')}</th>
                      <th scope="col">{t('archives.events')}</th>
                      <th scope="col">{t('archives.period')}</th>
                      <th scope="col" class="num">{t('archives.size')}</th>
                    </tr>
                  </thead>
                  <tbody>
                    {f.files.map((x) => (
                      <tr key={x.name} data-file={x.name}>
                        <td>
                          <input
                            type="checkbox"
                            aria-label={x.name}
                            checked={picked.has(x.name)}
                            onChange={() => {
                              const s = new Set(picked);
                              if (s.has(x.name)) s.delete(x.name);
                              else s.add(x.name);
                              setPicked(s);
                            }}
                          />
                        </td>
                        <td>
                          {x.name} {x.encrypted ? <Badge tone="info">{t('archives.encrypted')}</Badge> : null} {x.manifest?.compromised ? <Badge tone="bad">{t('archives.compromised')}</Badge> : null}
                          {x.manifestError ? <div class="error">{x.manifestError}</div> : null}
                        </td>
                        <td>{x.manifest ? `${formatNumber(x.manifest.count ?? 0)} (${x.manifest.fromEventId ?? ''}–${x.manifest.toEventId ?? ''})` : ''}</td>
                        <td class="time">{x.manifest ? `${formatDateTime(x.manifest.fromTsMs)} – ${formatDateTime(x.manifest.toTsMs)}` : ''}</td>
                        <td class="num">{formatSize(x.sizeBytes)}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
                <div class="inline">
                  <label>
                    {t('archives.password')}{' '}
                    <input type="password" autoComplete="off" value={password} onInput={(e) => setPassword((e.target as HTMLInputElement).value)} />
                  </label>
                  <button type="button" id="archive-open" class="primary" disabled={picked.size === 0 || action.busy} onClick={() => void open()}>
                    {action.busy ? t('archives.opening') : t('archives.open', { n: picked.size })}
                  </button>
                </div>
              </>
            )
          }
        </Loaded>
      </Section>
    </div>
  );
}
