// The frame around every page: the title, the navigation the operator's rights allow, the state of
// the live streams, the long jobs, who is signed in and the sign-out.
import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { alarmCount, alarmsAnnounced, watchAlarms } from '../core/alarms';
import { formatSize, formatTime } from '../core/format';
import { journalStream } from '../core/journalStream';
import { t, type TextKey } from '../core/i18n';
import { dismissJob, jobs, type Job } from '../core/jobs';
import { current, href, navigate, routeTable } from '../core/router';
import { can, operatorName, rights, signOut } from '../core/session';
import { activeStreams, type LiveStream } from '../core/stream';
import { Outlet } from './Outlet';
import { JOURNAL_RIGHT } from './routes';

function useNow(everyMs: number, enabled: boolean): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!enabled) return;
    const h = setInterval(() => setNow(Date.now()), everyMs);
    return () => clearInterval(h);
  }, [everyMs, enabled]);
  return now;
}

const STREAM_NAMES: Record<string, TextKey> = { live: 'stream.live', journal: 'stream.journal' };

function streamText(s: LiveStream, now: number): string {
  const state = s.state.value;
  if (state === 'retrying') {
    const at = s.retryAt.value ?? now;
    return t('stream.retrying', { s: Math.max(0, Math.ceil((at - now) / 1000)) });
  }
  // A stream that was up and is trying again has no link until the server answers.
  if (state === 'connecting' && s.downSince.value !== null) return t('stream.reconnecting');
  return t(`stream.${state === 'idle' ? 'connecting' : state}` as TextKey);
}

/** The live streams in use: quiet while all are open, a clear warning while one is down. */
export function StreamStatus(): JSX.Element | null {
  const streams = activeStreams.value;
  const down = streams.filter((s) => s.state.value !== 'open');
  const now = useNow(1000, down.length > 0);
  if (streams.length === 0) return null;
  return (
    <div class={`streams ${down.length ? 'down' : 'up'}`} id="stream-status" role="status" aria-live="polite">
      {down.length === 0 ? (
        <span class="stream-ok" data-state="open">
          {t('stream.open')}
        </span>
      ) : (
        down.map((s) => (
          <span key={s.name} class="stream-down" data-stream={s.name} data-state={s.state.value}>
            {t('stream.title', { name: t(STREAM_NAMES[s.name] ?? 'stream.live') })}: {streamText(s, now)}
          </span>
        ))
      )}
    </div>
  );
}

function jobProgress(j: Job): string {
  const p = j.progress;
  if (!p) return '';
  if (p.unit === 'bytes') return formatSize(p.done) + (p.total ? ` / ${formatSize(p.total)}` : '');
  if (p.unit === 'percent') return `${Math.round(p.done)} %`;
  if (p.unit === 'rows') return t('unit.rows', { n: p.done });
  return p.total ? `${p.done} / ${p.total}` : String(p.done);
}

export function JobsMenu(): JSX.Element | null {
  const list = jobs.value;
  if (list.length === 0) return null;
  const running = list.filter((j) => j.state === 'running').length;
  return (
    <details class="jobs" id="jobs">
      <summary>
        {t('jobs.title')}: {running ? t('jobs.count', { n: running }) : t('jobs.done')}
      </summary>
      <ul>
        {list.map((j) => (
          <li key={j.id} data-job={j.kind} data-state={j.state}>
            <span class="job-title">{j.title}</span> <span class={`job-state ${j.state}`}>{t(`jobs.${j.state}` as TextKey)}</span>{' '}
            <span class="job-progress">{j.state === 'running' ? jobProgress(j) : j.error ?? j.result?.text ?? ''}</span>{' '}
            <span class="muted">{formatTime(j.startedAt)}</span>{' '}
            {j.result?.file ? (
              <a href={j.result.file.url} download={j.result.file.name}>
                {j.result.file.name}
              </a>
            ) : null}{' '}
            {j.link ? <a href={j.link}>{t('jobs.open')}</a> : null}{' '}
            {j.state !== 'running' ? (
              <button type="button" class="link" onClick={() => dismissJob(j.id)}>
                {t('jobs.dismiss')}
              </button>
            ) : null}
          </li>
        ))}
      </ul>
    </details>
  );
}

/**
 * The count of unacknowledged alarms, on every page while the operator may see the journal: kept
 * by the journal's live stream, a link to the alarms.
 */
export function AlarmCount(): JSX.Element | null {
  const may = can(JOURNAL_RIGHT);
  useEffect(() => {
    if (!may) return;
    const stream = journalStream({ rights: rights.value });
    stream.start();
    const w = watchAlarms(stream);
    return () => {
      w.stop();
      stream.stop();
    };
  }, [may]);
  const n = alarmCount.value;
  if (!may || n === null) return null;
  return (
    <a href={href('alarms')} id="alarm-count" class={`alarm-count ${n > 0 ? 'on' : 'off'}`} data-count={n} data-announced={alarmsAnnounced.value} aria-live="polite">
      {n > 0 ? t('alarms.count', { n }) : t('alarms.countNone')}
    </a>
  );
}

function Nav(): JSX.Element {
  const path = current.value?.def.path ?? '';
  const items = routeTable()
    .filter((r) => r.nav !== undefined && can(r.need))
    .sort((a, b) => a.nav! - b.nav!);
  // The entry of the page shown, or of the section it belongs to (the longest path that leads to it).
  const best = items
    .filter((r) => r.path === path || (r.path !== '/' && path.startsWith(`${r.path}/`)))
    .sort((a, b) => b.path.length - a.path.length)[0];
  return (
    <nav class="nav" aria-label={t('nav.main')}>
      <ul>
        {items.map((r) => {
          const on = r === best;
          return (
            <li key={r.name}>
              <a href={href(r.name)} aria-current={on ? 'page' : undefined} data-nav={r.name}>
                {t(r.title)}
              </a>
            </li>
          );
        })}
      </ul>
    </nav>
  );
}

export function Shell(): JSX.Element {
  return (
    <div class="shell">
      <a class="skip" href="#main" onClick={(e) => (e.preventDefault(), document.getElementById('main')?.focus())}>
        {t('app.skipToContent')}
      </a>
      <header class="bar">
        <span class="title">{t('app.title')}</span>
        <Nav />
        <AlarmCount />
        <StreamStatus />
        <JobsMenu />
        <span class="who" id="who">
          {operatorName()}
        </span>
        <button type="button" id="logout" onClick={() => void signOut().finally(() => navigate(href('dashboard'), { replace: true }))}>
          {t('auth.signOut')}
        </button>
      </header>
      <main id="main" tabIndex={-1}>
        <Outlet />
      </main>
      <footer class="foot">
        <a href="/api-docs/">{t('app.apiDocs')}</a>
      </footer>
    </div>
  );
}
