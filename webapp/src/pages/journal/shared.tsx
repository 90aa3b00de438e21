// What the journal's pages share: their tabs, the event-type names of the journal's registry,
// the references of an event as links, and the open archive viewing sessions.
import { signal } from '@preact/signals';
import type { JSX } from 'preact';
import { refLink } from '../../core/links';
import { serviceName } from '../../ui/states';
import * as journal from '../../core/endpoints/journal';
import { t, tOr } from '../../core/i18n';
import { href } from '../../core/router';
import { serviceReasonWords } from '../../core/serviceReasons';
import { SectionTabs } from '../../ui/Tabs';

const TABS = [
  ['journal', 'nav.journal'],
  ['alarms', 'nav.alarms'],
  ['reports', 'nav.reports'],
  ['integrity', 'nav.integrity'],
  ['archives', 'nav.archives'],
] as const;

export function JournalTabs(): JSX.Element {
  return <SectionTabs label="nav.journal" tabs={TABS} />;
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

interface Dictionary {
  fields?: Record<string, string>;
  aliases?: Record<string, string>;
  values?: Record<string, Record<string, string>>;
}

function dictionary(): Dictionary {
  return (meta.value?.dictionary ?? {}) as Dictionary;
}

/** The dictionary's names of a context key: its own, then its alias's. */
function dictKeys(key: string): string[] {
  const alias = dictionary().aliases?.[key];
  const out = alias ? [alias] : [];
  // A stage ("lifecycleEvent") has its words under the stage's name ("journal.lifecycle").
  if (alias?.endsWith('Event')) out.push(alias.slice(0, -'Event'.length));
  out.push(key);
  return out;
}

/** What a context key of an event is called: the system's dictionary, else the catalogue, else the key. */
export function contextLabel(key: string): string {
  const fields = dictionary().fields ?? {};
  for (const k of dictKeys(key)) if (fields[k]) return fields[k]!;
  return tOr(`ctx.${key}`, key);
}

/**
 * A context value in words: the server's display text for it, the dictionary's word for the code,
 * yes/no for a flag, the catalogue's word; the value itself only where none has one.
 */
export function contextValue(key: string, value: unknown, display?: unknown): string | undefined {
  if (display !== undefined && display !== null && typeof display !== 'object') return String(display);
  if (value === null || value === undefined || typeof value === 'object') return undefined;
  const values = dictionary().values ?? {};
  const v = String(value);
  for (const k of dictKeys(key)) {
    const word = values[k]?.[v];
    if (word) return word;
  }
  if (typeof value === 'boolean') return values.bool?.[v] ?? t(value ? 'adm.yes' : 'adm.no');
  if (key === 'reason') return serviceReasonWords(v) ?? v;
  return tOr(`ctxValue.${key}.${v}`, v);
}

/** Who did it in words: a service by the catalogue's name for it, anyone else by their label. */
export function actorWords(e: journal.JournalEvent): string {
  const a = journal.actorOf(e);
  if (a.type === 'service' && a.id) return serviceName(a.id);
  return a.label ?? '';
}

/** The services whose instances the journal names by their instance ids ("i-1", "1"). */
const INSTANCE_OF: Record<string, string> = {
  osdp_instance: 'svc_osdp',
  behavior_instance: 'svc_behavior',
  discover_instance: 'svc_discover',
};

/**
 * What a reference is called: a service or a service's instance by the catalogue's name for it
 * (their labels are the services' ids), anything else by its label, else its kind and number.
 */
export function refLabel(r: journal.Ref): string {
  const id = r.id ?? '';
  if (r.type === 'service' && id) return serviceName(id);
  const service = INSTANCE_OF[r.type ?? ''];
  if (service) {
    const n = /(\d+)$/.exec(id)?.[1];
    return n ? serviceName(`${service}:${n}`) : serviceName(service);
  }
  if (r.label) return r.label;
  const kind = tOr(`ref.role.${r.type ?? ''}`, '');
  return kind ? `${kind} ${id}`.trim() : id;
}

export function RefLinks(p: { refs: journal.Ref[] | undefined; archive?: string }): JSX.Element | null {
  if (!p.refs?.length) return null;
  return (
    <span class="refs">
      {p.refs.map((r, i) => {
        const label = refLabel(r);
        // Inside an archive the references name things of that time: shown, not linked.
        const link = p.archive ? undefined : refLink(r);
        return link ? (
          <a key={i} href={link} data-ref={`${r.type}:${r.id}`} title={r.role ? tOr(`ref.role.${r.role}`, '') || undefined : undefined}>
            {label}
          </a>
        ) : (
          <span key={i} data-ref={`${r.type}:${r.id}`} title={r.role ? tOr(`ref.role.${r.role}`, '') || undefined : undefined}>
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
