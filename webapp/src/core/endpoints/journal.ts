// The journal: events, marks, alarms, meta, export, the live stream and saved presence reports
// (docs_site/openapi-journal-v1.yaml), and its integrity and archives
// (docs_site/openapi-journal-integrity-v1.yaml); all under /api/journal.
import { route, type Query } from '../api';
import type { Rule } from '../validate';

export interface Ref {
  role?: string;
  type?: string;
  id?: string;
  label?: string;
}

export interface Mark {
  tag: string;
  createdAt?: string;
  createdBy?: string;
}

export interface JournalEvent {
  eventId: number;
  tsMs: number;
  controllerSerial: string;
  category: string;
  domain: string;
  typeCode: string;
  severity: string;
  result: string;
  summary: string;
  alarmRelevant?: boolean;
  /** The OpenAPI file names a nested `actor`; the server writes the three flat members. */
  actor?: { type?: string; id?: string; label?: string };
  actorType?: string;
  actorId?: string;
  actorLabel?: string;
  refs?: Ref[];
  context?: Record<string, unknown>;
  display?: Record<string, unknown>;
  changes?: Record<string, unknown>[];
  linkChanges?: Record<string, unknown>[];
  marks?: Mark[];
  liveOnly?: boolean;
  liveKey?: string;
  sourceService?: string;
  sourceKind?: string;
  sourceTopic?: string;
  sessionId?: string;
  correlationId?: string;
}

/** Who did it: the nested form or the flat members. */
export function actorOf(e: JournalEvent): { type?: string; id?: string; label?: string } {
  return e.actor ?? { type: e.actorType, id: e.actorId, label: e.actorLabel };
}

export const CATEGORIES = ['access', 'audit', 'tech', 'live'] as const;
export const DOMAINS = ['iam', 'access_objects', 'equipment', 'platform', 'presence'] as const;
export const SEVERITIES = ['info', 'notice', 'warning', 'critical'] as const;
export const RESULTS = ['granted', 'denied', 'registered', 'ok', 'failed', 'observed'] as const;
/** The page size the event query takes (1 to 500). */
export const EVENTS_LIMIT: Rule = { integer: true, min: 1, max: 500 };

/** The filters of the event query; lists repeat their key. */
export interface EventFilter {
  category?: string[];
  domain?: string[];
  severity?: string[];
  result?: string[];
  typeCode?: string[];
  sourceService?: string[];
  hasRefType?: string[];
  scope?: string[];
  ref?: string[];
  mark?: string[];
  refType?: string;
  refId?: string;
  q?: string;
  fromTsMs?: number;
  toTsMs?: number;
  archive?: string;
}

export interface EventPage {
  items: JournalEvent[];
  totalCount: number;
  nextCursor?: string;
}

export const queryEvents = route<EventPage, EventFilter & { limit?: number; cursor?: string }>()('GET', 'journal', '/api/v1/journal/events');
export const getEvent = route<JournalEvent, { archive?: string }>()('GET', 'journal', '/api/v1/journal/events/{eventId}');
export const putMark = route<{ eventId: number; tag: string; added?: boolean }>()('PUT', 'journal', '/api/v1/journal/events/{eventId}/marks/{tag}');
export const deleteMark = route<{ eventId: number; tag: string; removed?: boolean }>()('DELETE', 'journal', '/api/v1/journal/events/{eventId}/marks/{tag}');
export const listMarks = route<{ items: { tag: string; count: number }[] }, { archive?: string }>()('GET', 'journal', '/api/v1/journal/marks');
/** A mark's tag: letters, digits, "-", "_", ".", ":" (trimmed). */
export const MARK_RULE: Rule = { required: true, maxLength: 64, pattern: /^[\p{L}\p{N}._:-]+$/u };

export interface ExportBody extends Omit<EventFilter, 'archive' | 'refType' | 'refId' | 'mark'> {
  participants?: string[];
  delimiter?: ';' | ',';
  valuesMode?: 'localized' | 'raw';
  contextFields?: string[];
}
export const exportEvents = route<Blob, void, ExportBody>()('POST', 'journal', '/api/v1/journal/events/export');

export const listAlarms = route<{ items: JournalEvent[]; totalCount: number }, { limit?: number; fromTsMs?: number; toTsMs?: number }>()(
  'GET',
  'journal',
  '/api/v1/journal/alarms',
);
export const acknowledgeAlarm = route<{ eventId: number; acknowledged: boolean; alreadyAcknowledged?: boolean }, void, { comment?: string }>()(
  'POST',
  'journal',
  '/api/v1/journal/alarms/{eventId}/acknowledge',
);
export const acknowledgeAlarms = route<Record<string, unknown>, void, { eventIds?: number[]; comment?: string }>()(
  'POST',
  'journal',
  '/api/v1/journal/alarms/acknowledge',
);

export interface JournalMeta {
  categories?: string[];
  domains?: string[];
  severities?: string[];
  results?: string[];
  types?: { code?: string; typeCode?: string; category?: string; domain?: string; title?: string; titleRu?: string; label?: string }[];
  dictionary?: Record<string, unknown>;
}
export const getMeta = route<JournalMeta>()('GET', 'journal', '/api/v1/journal/meta');

/** The live stream's URL with the query's filters (it takes those of the event query). */
export function operationalStreamUrl(filter: Query): string {
  return streamOperational.url({ query: filter });
}
export const streamOperational = route<never, EventFilter & { includeLiveOnlyEquipment?: boolean }>()('GET', 'journal', '/api/v1/journal/stream/operational');

// ---- Saved presence reports

export const PERIOD_KINDS = ['today', 'yesterday', 'thisWeek', 'lastWeek', 'thisMonth', 'lastMonth', 'custom'] as const;
export type PeriodKind = (typeof PERIOD_KINDS)[number];

export interface ReportInput {
  name: string;
  kind?: 'presence';
  zone: string;
  periodKind?: PeriodKind;
  customFromMs?: number;
  customToMs?: number;
  personIds?: number[];
  personnelFilter?: { fieldName?: string; value?: string }[];
  includeFields?: string[];
  delimiter?: ';' | ',';
}
export interface ReportBuild {
  fileName?: string;
  fileSizeBytes?: number;
  builtAt?: string;
  zone?: string;
  periodKind?: string;
  fromMs?: number;
  toMs?: number;
  rowCount?: number;
  empty?: boolean;
}
export interface Report extends ReportInput {
  reportId: number;
  lastBuild?: ReportBuild;
  createdAt?: string;
  updatedAt?: string;
}
export type ReportBuildAnswer =
  | { empty: true; rowCount: number; zone?: string; periodKind?: string; fromMs?: number; toMs?: number }
  | { empty: false; report: Report; build: ReportBuild };

/** The rules of a report definition, as the API states them. */
export const REPORT_RULES = {
  name: { required: true, maxLength: 200 },
  zone: { required: true },
  periodKind: { required: true, oneOf: PERIOD_KINDS },
  delimiter: { oneOf: [';', ','] },
} satisfies Record<string, Rule>;

export const listReports = route<{ items: Report[] }>()('GET', 'journal', '/api/v1/journal/reports');
export const createReport = route<Report, void, ReportInput>()('POST', 'journal', '/api/v1/journal/reports');
export const getReport = route<Report>()('GET', 'journal', '/api/v1/journal/reports/{reportId}');
export const replaceReport = route<Report, void, ReportInput>()('PUT', 'journal', '/api/v1/journal/reports/{reportId}');
export const deleteReport = route<{ ok: boolean }>()('DELETE', 'journal', '/api/v1/journal/reports/{reportId}');
export const reportFile = route<Blob>()('GET', 'journal', '/api/v1/journal/reports/{reportId}/file');
export const buildReport = route<ReportBuildAnswer, void, Partial<Pick<ReportInput, 'zone' | 'periodKind' | 'customFromMs' | 'customToMs' | 'personIds'>> | undefined>()(
  'POST',
  'journal',
  '/api/v1/journal/reports/{reportId}/build',
);

// ---- Integrity

export interface Violation {
  kind: 'row' | 'chain' | 'segment' | 'anchor';
  eventId?: number;
  segmentId?: number;
  expected?: string;
  actual?: string;
  detail?: string;
}
export interface CheckResult {
  ok: boolean;
  checkedRows: number;
  fromEventId: number;
  toEventId: number;
  lastVerifiedEventId: number;
  segmentsChecked: number;
  anchorsChecked: number;
  pendingAnchors: number;
  truncated: boolean;
  violation?: Violation;
}
export interface RunView {
  trigger: 'startup' | 'manual' | 'manual_tail';
  startedAt: string;
  finishedAt: string;
  result: CheckResult;
  error?: string;
}
export interface IntegrityStatus {
  hashV: number;
  headEventId: number;
  watermark: { verifiedToEventId?: number; updatedAt?: string };
  running: boolean;
  lastFullRun: RunView | null;
  lastStartupCheck: RunView | null;
  segments: {
    count: number;
    lastSegmentId?: number;
    lastToEventId?: number;
    lastSealedAt?: string;
    compromised: { segmentId?: number; fromEventId?: number; toEventId?: number; compromisedAt?: string; archiveFile?: string; firstBadEventId?: number; badRows?: number; detail?: string }[];
  };
  anchors: { available: boolean; count?: number; lastSegmentId?: number; pending?: number };
}
export const integrityStatus = route<IntegrityStatus>()('GET', 'journal', '/api/v1/journal/integrity/status');
export const startVerify = route<{ started: true }>()('POST', 'journal', '/api/v1/journal/integrity/verify');
export const verifyTail = route<RunView>()('POST', 'journal', '/api/v1/journal/integrity/verify-tail');

// ---- Archives

export interface ArchiveSettings {
  autoArchiveEnabled: boolean;
  archiveDir: string;
  frequencyCount: number;
  frequencyUnit: 'days' | 'months';
  startTime: string;
  passwordSecretRef?: string;
  passwordSet: boolean;
  lastRunAt?: string;
  lastStatus: 'ok' | 'failed' | 'never';
  lastError?: string;
  nextRunAt?: string;
}
export interface ArchiveRunSummary {
  ok: boolean;
  trigger: 'auto' | 'manual';
  startedAt: string;
  finishedAt: string;
  encrypted: boolean;
  segmentsExported: number;
  eventsExported: number;
  segmentsPruned: number;
  eventsPruned: number;
  files?: string[];
  segmentsCompromised?: number;
  pruneBlockedSegmentId?: number;
  error?: string;
}
export interface ArchiveStatus {
  lastRun: ArchiveRunSummary | null;
  pendingExport: number;
  pendingPrune: number;
  running: boolean;
  sealedSegments: number;
  settings: ArchiveSettings;
}
export interface ArchiveManifest {
  compromised?: boolean;
  controllerSerial?: string;
  count?: number;
  createdAt?: string;
  encryption?: string;
  fromEventId?: number;
  toEventId?: number;
  fromTsMs?: number;
  toTsMs?: number;
  segmentId?: number;
  rootHash?: string;
}
export interface ArchiveFile {
  name: string;
  encrypted: boolean;
  modifiedAt: string;
  sizeBytes: number;
  manifest?: ArchiveManifest;
  manifestError?: string;
}
export interface ArchiveSession {
  sessionId: string;
  files: string[];
  encrypted?: boolean;
  controllerSerial?: string;
  fromEventId?: number;
  toEventId?: number;
  fromTsMs?: number;
  toTsMs?: number;
  count?: number;
  integrity?: { ok: boolean; violations?: string[]; compromised?: Record<string, unknown>[] };
  expiresAt?: string;
}
export const archiveStatus = route<ArchiveStatus>()('GET', 'journal', '/api/v1/journal/archive/status');
export const archiveRun = route<ArchiveRunSummary>()('POST', 'journal', '/api/v1/journal/archive/run');
export const archiveFiles = route<{ dir: string; files: ArchiveFile[] }>()('GET', 'journal', '/api/v1/journal/archive/files');
export const openArchiveSession = route<ArchiveSession, void, { files: string[]; password?: string; passwordSecretRef?: string }>()(
  'POST',
  'journal',
  '/api/v1/journal/archive/sessions',
);
export const closeArchiveSession = route<{ ok: true }>()('DELETE', 'journal', '/api/v1/journal/archive/sessions/{sessionId}');
