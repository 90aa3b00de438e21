// The frame around every page: the title, the navigation the operator's rights allow, the state of
// the live streams, the long jobs, who is signed in and the sign-out.
import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { alarmCount, alarmsAnnounced, watchAlarms } from '../core/alarms';
import { formatSize, formatTime } from '../core/format';
import { journalStream } from '../core/journalStream';
import { t, type TextKey } from '../core/i18n';
import { dismissJob, jobs, type Job } from '../core/jobs';
import { current, href, MENU_GROUPS, navigate, routeTable, type MenuGroup } from '../core/router';
import { can, operatorName, rights, signOut } from '../core/session';
import { activeStreams, type LiveStream } from '../core/stream';
import { Outlet } from './Outlet';
import { JOURNAL_RIGHT } from '../core/rights';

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

/** Closes an open disclosure (`details`) on Escape and on a click outside it. */
function useClosingDetails(id: string): void {
  useEffect(() => {
    const el = () => document.getElementById(id) as HTMLDetailsElement | null;
    const key = (e: KeyboardEvent) => {
      const d = el();
      if (e.key !== 'Escape' || !d?.open) return;
      d.open = false;
      d.querySelector('summary')?.focus();
    };
    const click = (e: MouseEvent) => {
      const d = el();
      if (d?.open && !d.contains(e.target as Node)) d.open = false;
    };
    document.addEventListener('keydown', key);
    document.addEventListener('click', click);
    return () => {
      document.removeEventListener('keydown', key);
      document.removeEventListener('click', click);
    };
  }, [id]);
}

/** A job that ended without doing its work (cancelled, refused by the device) is not "done". */
function jobState(j: Job): string {
  return j.state === 'done' && j.result?.ok === false ? 'unfinished' : j.state;
}

export function JobsMenu(): JSX.Element | null {
  const list = jobs.value;
  useClosingDetails('jobs');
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
            <span class="job-title">{j.title}</span> <span class={`job-state ${jobState(j)}`}>{t(`jobs.${jobState(j)}` as TextKey)}</span>{' '}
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
    <a
      href={href('alarms')}
      id="alarm-count"
      class={`alarm-count ${n > 0 ? 'on' : 'off'}`}
      data-count={n}
      data-announced={alarmsAnnounced.value}
      aria-live="polite"
      title={n > 0 ? t('alarms.count', { n }) : t('alarms.countNone')}
    >
      {n > 0 ? t('alarms.countShort', { n }) : t('alarms.countNone')}
    </a>
  );
}

/**
 * The menu: a section per kind of work, each opening the list of its pages that the operator may
 * open, so that every page is two clicks away. One section is open at a time; Escape, a click
 * elsewhere and a change of page close it.
 */
function Nav(): JSX.Element {
  const here = current.value?.def;
  const path = here?.path ?? '';
  const [open, setOpen] = useState<MenuGroup | null>(null);
  const items = routeTable().filter((r) => r.menu !== undefined && can(r.need));
  // The entry of the page shown, or of the page it belongs to (the longest path that leads to it).
  const best = items
    .filter((r) => r.path === path || (r.path !== '/' && path.startsWith(`${r.path}/`)))
    .sort((a, b) => b.path.length - a.path.length)[0];
  useEffect(() => setOpen(null), [here]);
  useEffect(() => {
    if (!open) return;
    const key = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      setOpen(null);
      (document.querySelector(`nav.nav [data-group="${open}"] > button`) as HTMLElement | null)?.focus();
    };
    const click = (e: MouseEvent) => {
      if (!(e.target as Element | null)?.closest?.('nav.nav')) setOpen(null);
    };
    document.addEventListener('keydown', key);
    document.addEventListener('click', click);
    return () => {
      document.removeEventListener('keydown', key);
      document.removeEventListener('click', click);
    };
  }, [open]);
  return (
    <nav class="nav" aria-label={t('nav.main')}>
      <ul class="menu-groups">
        {MENU_GROUPS.map((g) => {
          const pages = items.filter((r) => r.menu === g);
          if (pages.length === 0) return null;
          const isOpen = open === g;
          const mine = best !== undefined && best.menu === g;
          return (
            <li key={g} class={`menu-group${mine ? ' current' : ''}`} data-group={g}>
              <button type="button" aria-expanded={isOpen} aria-controls={`menu-${g}`} title={t(`menu.title.${g}`)} onClick={() => setOpen(isOpen ? null : g)}>
                {t(`menu.${g}`)}
              </button>
              <ul id={`menu-${g}`} class="menu-pages" hidden={!isOpen}>
                {pages.map((r) => (
                  <li key={r.name}>
                    <a href={href(r.name)} aria-current={r === best ? 'page' : undefined} data-nav={r.name} onClick={() => setOpen(null)}>
                      {t(r.menuTitle ?? r.title)}
                    </a>
                  </li>
                ))}
              </ul>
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
        <span class="spring" />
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
