// The journal's integrity: the hash chain's state, the last checks and their verdicts, and the
// two checks an operator can start: a full verification (runs on the server; followed here and
// found again after leaving the page) and a check of the unsealed tail (answers when done).
import type { JSX } from 'preact';
import { useEffect } from 'preact/hooks';
import * as journal from '../../core/endpoints/journal';
import { formatDateTime, formatNumber } from '../../core/format';
import { t } from '../../core/i18n';
import { jobs, jobsOfKind, pause, startJob } from '../../core/jobs';
import { href, type PageProps } from '../../core/router';
import { Badge, Loaded, Note, PageHead, Section } from '../../ui/common';
import { useResource } from '../../ui/resource';
import { JournalTabs } from './shared';

const FULL = 'journal.verify';
const TAIL = 'journal.verifyTail';

function verdict(r: journal.RunView | null | undefined): string {
  if (!r) return t('integrity.never');
  if (r.error) return t('integrity.failedRun', { error: r.error });
  if (!r.result.ok) return t('integrity.violation', { detail: r.result.violation?.detail ?? r.result.violation?.kind ?? '' });
  if (r.result.truncated) return t('integrity.truncated', { rows: formatNumber(r.result.checkedRows) });
  return t('integrity.clean', { rows: formatNumber(r.result.checkedRows) });
}

/** Follows a full verification on the server until its run is recorded. */
function followFull(before: string | undefined, alreadyRunning: boolean): void {
  void startJob({
    kind: FULL,
    title: t('integrity.fullJob'),
    link: href('integrity'),
    run: async (progress, signal) => {
      if (!alreadyRunning) await journal.startVerify({});
      for (let i = 0; ; i++) {
        await pause(i === 0 ? 500 : 2000, signal);
        const s = await journal.integrityStatus({ signal, background: true });
        const head = s.headEventId || 1;
        progress({ done: Math.min(100, ((s.watermark.verifiedToEventId ?? 0) / head) * 100), unit: 'percent' });
        const done = s.lastFullRun && s.lastFullRun.finishedAt !== before;
        if (!s.running && done) return { ok: s.lastFullRun!.result.ok && !s.lastFullRun!.error, text: verdict(s.lastFullRun) };
        if (!s.running && i > 5) return { ok: false, text: verdict(s.lastFullRun) };
      }
    },
  });
}

export default function Integrity(_p: PageProps): JSX.Element {
  const running = jobs.value.filter((j) => (j.kind === FULL || j.kind === TAIL) && j.state === 'running').length;
  const status = useResource((signal, background) => journal.integrityStatus({ signal, background }), [running], { pollMs: running ? 3000 : 30_000 });
  // A verification started elsewhere, or before a reload, is found again here.
  useEffect(() => {
    const s = status.data;
    if (s?.running && jobsOfKind(FULL).every((j) => j.state !== 'running')) followFull(s.lastFullRun?.finishedAt, true);
  }, [status.data?.running]);

  const tail = () =>
    void startJob({
      kind: TAIL,
      title: t('integrity.tailJob'),
      link: href('integrity'),
      run: async (_progress, signal) => {
        const r = await journal.verifyTail({ signal });
        return { ok: r.result.ok && !r.error, text: verdict(r) };
      },
    });
  const last = jobs.value.find((j) => j.kind === FULL || j.kind === TAIL);

  return (
    <div class="page" id="page-integrity">
      <PageHead title={t('nav.integrity')}>
        <button type="button" id="integrity-full" disabled={status.data?.running || running > 0} onClick={() => followFull(status.data?.lastFullRun?.finishedAt, false)}>
          {t('integrity.startFull')}
        </button>
        <button type="button" id="integrity-tail" disabled={running > 0} onClick={tail}>
          {t('integrity.startTail')}
        </button>
      </PageHead>
      <JournalTabs />
      {last ? (
        <Note kind={last.state === 'failed' || last.result?.ok === false ? 'error' : last.state === 'done' ? 'ok' : 'info'} id="integrity-job">
          {last.title}: {last.state === 'running' ? t('jobs.running') : (last.error ?? last.result?.text ?? '')}
        </Note>
      ) : null}
      <Loaded r={status}>
        {(s) => (
          <div class="grid">
            <Section title={t('integrity.chain')} id="integrity-chain">
              <dl class="props">
                <dt>{t('integrity.head')}</dt>
                <dd>{formatNumber(s.headEventId)}</dd>
                <dt>{t('integrity.verifiedTo')}</dt>
                <dd>
                  {formatNumber(s.watermark.verifiedToEventId ?? 0)} <span class="muted">{formatDateTime(s.watermark.updatedAt)}</span>
                </dd>
                <dt>{t('integrity.segments')}</dt>
                <dd>
                  {formatNumber(s.segments.count)}
                  {s.segments.lastSealedAt ? <span class="muted"> · {t('integrity.lastSealed', { time: formatDateTime(s.segments.lastSealedAt) })}</span> : null}
                </dd>
                <dt>{t('integrity.anchors')}</dt>
                <dd>{s.anchors.available ? t('integrity.anchorsState', { n: s.anchors.count ?? 0, pending: s.anchors.pending ?? 0 }) : t('integrity.anchorsNone')}</dd>
                <dt>{t('integrity.running')}</dt>
                <dd>{s.running ? <Badge tone="info">{t('jobs.running')}</Badge> : t('format.no')}</dd>
              </dl>
              {s.segments.compromised.length ? (
                <Note kind="error">
                  {t('integrity.compromised', { n: s.segments.compromised.length })}
                  <ul>
                    {s.segments.compromised.map((c) => (
                      <li key={c.segmentId}>
                        {t('integrity.segment', { id: c.segmentId ?? 0, from: c.fromEventId ?? 0, to: c.toEventId ?? 0 })} {c.detail ?? ''}
                      </li>
                    ))}
                  </ul>
                </Note>
              ) : null}
            </Section>
            <Section title={t('integrity.checks')} id="integrity-checks">
              <RunBlock title={t('integrity.lastFull')} r={s.lastFullRun} />
              <RunBlock title={t('integrity.startup')} r={s.lastStartupCheck} />
            </Section>
          </div>
        )}
      </Loaded>
    </div>
  );
}

function RunBlock(p: { title: string; r: journal.RunView | null }): JSX.Element {
  const ok = p.r && !p.r.error && p.r.result.ok;
  return (
    <div class="run" data-ok={ok ? 'true' : 'false'}>
      <h3>{p.title}</h3>
      <p>
        <Badge tone={!p.r ? 'off' : ok ? (p.r.result.truncated ? 'warn' : 'ok') : 'bad'}>{verdict(p.r)}</Badge>
      </p>
      {p.r ? (
        <p class="muted">
          {formatDateTime(p.r.startedAt)} – {formatDateTime(p.r.finishedAt)} ·{' '}
          {t('integrity.range', { from: p.r.result.fromEventId, to: p.r.result.toEventId, segments: p.r.result.segmentsChecked, anchors: p.r.result.anchorsChecked })}
        </p>
      ) : null}
      {p.r?.result.violation ? <pre class="json">{JSON.stringify(p.r.result.violation, null, 2)}</pre> : null}
    </div>
  );
}
