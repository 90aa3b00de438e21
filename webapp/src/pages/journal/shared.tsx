// What the journal's pages share: their tabs, the event-type names of the journal's registry,
// the references of an event as links, and the open archive viewing sessions.
import { signal } from '@preact/signals';
import type { JSX } from 'preact';
import { refLink } from '../../app/links';
import * as journal from '../../core/endpoints/journal';
import { t } from '../../core/i18n';
import { current, href, linkIf } from '../../core/router';
import { can } from '../../core/session';

const TABS = [
  ['journal', 'nav.journal'],
  ['alarms', 'nav.alarms'],
  ['reports', 'nav.reports'],
  ['integrity', 'nav.integrity'],
  ['archives', 'nav.archives'],
] as const;

export function JournalTabs(): JSX.Element {
  const here = current.value?.def.name;
  return (
    <nav class="tabs" aria-label={t('nav.journal')}>
      {TABS.map(([name, title]) => {
        const link = linkIf(name, can);
        return link ? (
          <a key={name} href={link} aria-current={here === name ? 'page' : undefined}>
            {t(title)}
          </a>
        ) : null;
      })}
    </nav>
  );
}

let metaPromise: Promise<journal.JournalMeta> | null = null;
export const meta = signal<journal.JournalMeta | null>(null);

/** The journal's registry and dictionary, read once per tab. */
export function loadMeta(): Promise<journal.JournalMeta> {
  if (!metaPromise) {
    metaPromise = journal.getMeta({}).then(
      (m) => (meta.value = m),
      (e) => {
        metaPromise = null;
        throw e;
      },
    );
  }
  return metaPromise;
}

let titles: { of: journal.JournalMeta | null; by: Map<string, string> } = { of: null, by: new Map() };

/** The registry's Russian title of an event type, else its code. */
export function typeTitle(code: string): string {
  const m = meta.value;
  if (titles.of !== m) {
    titles = { of: m, by: new Map((m?.types ?? []).map((x) => [x.typeCode ?? x.code ?? '', x.titleRu ?? x.title ?? x.label ?? ''])) };
  }
  return titles.by.get(code) || code;
}

export function RefLinks(p: { refs: journal.Ref[] | undefined; archive?: string }): JSX.Element | null {
  if (!p.refs?.length) return null;
  return (
    <span class="refs">
      {p.refs.map((r, i) => {
        const label = r.label || `${r.type ?? ''} ${r.id ?? ''}`.trim();
        // Inside an archive the references name things of that time: shown, not linked.
        const link = p.archive ? undefined : refLink(r);
        return link ? (
          <a key={i} href={link} data-ref={`${r.type}:${r.id}`} title={r.role}>
            {label}
          </a>
        ) : (
          <span key={i} data-ref={`${r.type}:${r.id}`} title={r.role}>
            {label}
          </span>
        );
      })}
    </span>
  );
}

/** The journal list's address as the operator last left it (its filters and page). */
export const lastList = signal<string | null>(null);

/** Archive viewing sessions opened in this tab: found again from the archives page. */
export const openSessions = signal<readonly journal.ArchiveSession[]>([]);

export function ArchiveBanner(p: { archive: string | undefined }): JSX.Element | null {
  if (!p.archive) return null;
  const s = openSessions.value.find((x) => x.sessionId === p.archive);
  return (
    <div class="note warn" id="archive-banner">
      {t('archives.viewing', { files: s ? s.files.join(', ') : p.archive })}{' '}
      {s?.integrity ? (s.integrity.ok ? t('archives.verdictOk') : t('archives.verdictBad')) : null}{' '}
      <a href={href('archives')}>{t('archives.back')}</a>
    </div>
  );
}
