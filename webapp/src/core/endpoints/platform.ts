// The platform's upkeep (docs_site/openapi-hw-v1.yaml under /api/hw, openapi-system-v1.yaml under
// /api/system, openapi-security-v1.yaml under /api/security, openapi-streams-v1.yaml at the
// root): backups and restore, the HTTPS listener, the secret store, the video service, the
// supervisor's service commands, the status thresholds and the interface settings, and the front's
// own health.
import { route } from '../api';
import type { Rule } from '../validate';

// ---- Backup and restore ------------------------------------------------------------------------

export interface BackupSettings {
  autoBackupEnabled?: boolean;
  includeEvents?: boolean;
  includeSecrets?: boolean;
  backupDir?: string;
  keepLast?: number;
  startTime?: string;
  frequency?: 'daily';
  passwordSet?: boolean;
  passwordSecretRef?: string;
  lastRunAt?: string;
  lastStatus?: 'never' | 'ok' | 'failed' | 'error';
  lastError?: string;
  nextRunAt?: string;
  encrypted?: boolean;
  encryptionWarning?: string;
}

export interface BackupFile {
  name: string;
  path?: string;
  sizeBytes?: number;
  modifiedAt?: string;
  createdAt?: string;
  includeEvents?: boolean;
  includeSecrets?: boolean;
  appVersion?: string;
  encrypted?: boolean;
  passwordSecretRef?: string;
}

/** What an operator sets of the backup settings; the rest the server reports. */
export type BackupSettingsBody = Pick<BackupSettings, 'autoBackupEnabled' | 'includeEvents' | 'includeSecrets' | 'backupDir' | 'keepLast' | 'startTime' | 'passwordSecretRef'>;

export const BACKUP_RULES = {
  backupDir: { required: true },
  keepLast: { required: true, integer: true, min: 1 },
  startTime: { required: true, pattern: /^([01]\d|2[0-3]):[0-5]\d$/, patternText: 'backup.timePattern' },
} satisfies Record<string, Rule>;

export const getBackup = route<{ settings: BackupSettings; files: BackupFile[] | null }>()('GET', 'hw', '/api/v1/backup');
export const updateBackupSettings = route<BackupSettings, void, BackupSettingsBody>()('PUT', 'hw', '/api/v1/backup/settings');
export const runBackup = route<BackupFile, void, { passwordSecretRef?: string }>()('POST', 'hw', '/api/v1/backup/run');
export const restoreBackup = route<{ ok: boolean; restartRequested: boolean; restartError?: string }, void, { name: string; passwordSecretRef?: string; password?: string }>()(
  'POST',
  'hw',
  '/api/v1/backup/restore',
);

/** The liveness of the back end (plain text "ok"); 503 while a restore holds the stores closed. */
export const frontHealth = route<string>()('GET', 'front', '/health');

// ---- HTTPS -------------------------------------------------------------------------------------

export interface TlsStatus {
  enabled?: boolean;
  active?: boolean;
  mode?: 'disabled' | 'self_signed' | 'custom_cert' | 'secret_ref';
  httpAddr?: string;
  httpsAddr?: string;
  httpsUrl?: string;
  certPath?: string;
  certSecretRef?: string;
  subject?: string;
  issuer?: string;
  notBefore?: string;
  notAfter?: string;
  fingerprintSha256?: string;
  lastError?: string;
}

export const TLS_RULES = {
  days: { integer: true, min: 0, max: 36500 },
} satisfies Record<string, Rule>;

export const getTls = route<TlsStatus>()('GET', 'hw', '/api/v1/tls');
export const tlsSelfSigned = route<TlsStatus, void, { hosts?: string[]; days?: number; httpsAddr?: string }>()('POST', 'hw', '/api/v1/tls/self-signed');
export const tlsCustom = route<TlsStatus, void, { certPem: string; keyPem: string; httpsAddr?: string }>()('PUT', 'hw', '/api/v1/tls/custom');
export const tlsFromSecret = route<TlsStatus, void, { secretRef: string; httpsAddr?: string }>()('POST', 'hw', '/api/v1/tls/secret');
export const tlsSelfSignedSecret = route<{ ref: string }, void, { name?: string; hosts?: string[]; days?: number }>()('POST', 'hw', '/api/v1/tls/self-signed-secret');
export const tlsDisable = route<TlsStatus>()('POST', 'hw', '/api/v1/tls/disable');

// ---- Secret store ------------------------------------------------------------------------------

export const MATERIAL_TYPES = ['passphrase', 'symmetric_key', 'osdp_scbk', 'card_key', 'private_key', 'certificate', 'certificate_pair', 'api_token', 'credential'] as const;
/** The usages the system's own callers ask for. */
export const USAGES = ['backup_encryption', 'server_tls', 'journal_archive_encryption', 'osdp_scbk', 'card_key'] as const;

export interface SecretMeta {
  id?: number;
  ref: string;
  provider?: string;
  name?: string;
  description?: string;
  materialType?: string;
  algorithm?: string;
  encoding?: string;
  lengthBytes?: number;
  usages?: string[] | null;
  metadata?: Record<string, unknown>;
  createdAt?: string;
  updatedAt?: string;
}

export interface SecretInput {
  name?: string;
  description?: string;
  materialType?: string;
  usages?: string[] | null;
  value?: string;
}

export const SECRET_RULES = {
  name: { required: true },
  value: { check: (v: string, all: Record<string, unknown>) => (all.materialType === 'osdp_scbk' && !/^[0-9A-Fa-f\s]*$/.test(v) ? 'hex' : undefined) },
} satisfies Record<string, Rule>;

export const listSecrets = route<{ items: SecretMeta[] | null }, { usage?: string }>()('GET', 'security', '/api/v1/secrets');
export const createSecret = route<SecretMeta, void, SecretInput>()('POST', 'security', '/api/v1/secrets');
export const deleteSecret = route<{ ok: boolean }>()('DELETE', 'security', '/api/v1/secrets/{ref}');

// ---- Video service -----------------------------------------------------------------------------

export interface VideoStatus {
  networkReachable?: boolean;
  restReachable?: boolean;
  httpStatus?: number;
  cameraCount?: number;
  /** The cameras come from the stand-in video service, not from a video service of the site's. */
  standIn?: boolean;
  checkedAt?: string;
  error?: string;
}

export interface VideoView {
  baseUrl?: string;
  streamBaseUrl?: string;
  savedCameras?: { cameraId: string }[] | null;
  status?: VideoStatus;
}

export interface CameraLiveState {
  cameraId: string;
  reachable?: boolean;
  recording?: boolean;
  webRtc?: unknown;
  checkedAt?: string;
  error?: string;
  status?: string;
  statusText?: string;
}

export interface RecordingState {
  cameraId: string;
  recording: boolean;
  sessionId?: string;
  startedAt?: string;
  endedAt?: string;
  status?: string;
  statusText?: string;
}

export interface Playback {
  cameraId?: string;
  clientId?: string;
  streamCameraId?: string;
  timestamp?: string;
  command?: string;
  speed?: number;
}

export interface PlayerState {
  cameraId?: string;
  clientId?: string;
  positionTs?: string;
  filePath?: string;
  startTs?: string;
  durationMs?: number;
  positionMs?: number;
  mode?: string;
}

export interface AccessObjectFeature {
  id: number;
  accessObjectId: number;
  featureType: 'videoJournal';
  enabled: boolean;
  config: { cameras?: { cameraId?: string }[]; [k: string]: unknown };
}

export const getVideo = route<VideoView>()('GET', 'hw', '/api/v1/video-service');
export const putVideo = route<VideoView, void, { baseUrl: string }>()('PUT', 'hw', '/api/v1/video-service');
export const putVideoCameras = route<VideoView, void, { cameraIds: string[] }>()('PUT', 'hw', '/api/v1/video-service/cameras');
export const fetchVideoCameras = route<{ cameras?: { cameraId: string }[]; status?: VideoStatus }>()('POST', 'hw', '/api/v1/video-service/cameras/fetch');
export const cameraLiveState = route<CameraLiveState>()('GET', 'hw', '/api/v1/video-service/cameras/{cameraId}/live-state');
export const cameraRecording = route<RecordingState>()('GET', 'hw', '/api/v1/video-service/cameras/{cameraId}/recording');
export const setObjectRecording = route<RecordingState, void, { recording: boolean; accessObjectId: number; cameraId?: string }>()('POST', 'hw', '/api/v1/video-service/recording');
export const takeSnapshot = route<{ ok: boolean; cameraId?: string; accessObjectId?: number }, void, { accessObjectId: number; cameraId?: string; capturedAt?: string }>()(
  'POST',
  'hw',
  '/api/v1/video-service/snapshot',
);
export const startPlayback = route<Playback, void, { cameraId: string; timestamp?: string; command?: string; speed?: number }>()('POST', 'hw', '/api/v1/video-service/archive/playback');
export const playerState = route<PlayerState>()('GET', 'hw', '/api/v1/video-service/archive/playback/{clientId}/state');
export const playerCommand = route<Playback, void, { command: string; speed?: number }>()('POST', 'hw', '/api/v1/video-service/archive/playback/{clientId}/command');
export const stopPlayback = route<{ ok: boolean; clientId: string }>()('DELETE', 'hw', '/api/v1/video-service/archive/playback/{clientId}');
export const objectFeatures = route<AccessObjectFeature[] | null>()('GET', 'hw', '/api/v1/access-objects/{accessObjectId}/features');

/** The address with its user information replaced, should the server ever leave it in. */
export function maskUserInfo(url: string | undefined): string {
  if (!url) return '';
  return url.replace(/^([a-z][a-z0-9+.-]*:\/\/)[^/@]*@/i, (_, scheme: string) => `${scheme}***@`);
}

// ---- Supervisor, thresholds, interface settings ------------------------------------------------

export type ServiceCmd = 'start' | 'stop' | 'restart' | 'restart_all';

export const serviceCommand = route<{ cmdType: string; serviceId: string; status: 'accepted' }, void, { cmdType: ServiceCmd; requestId?: string }>()(
  'POST',
  'hw',
  '/api/v1/runtime/services/{serviceId}/command',
);

export interface Thresholds {
  passExpiringSoonDays?: number;
  sessionLongMin?: number;
  diskDbAmberPct?: number;
  diskDbRedPct?: number;
  memoryAmberPct?: number;
  cpuAmberPct?: number;
}

export const THRESHOLD_RULES = {
  passExpiringSoonDays: { required: true, integer: true, min: 1, max: 3650 },
  sessionLongMin: { required: true, integer: true, min: 1, max: 525600 },
  diskDbAmberPct: { required: true, integer: true, min: 1, max: 100 },
  diskDbRedPct: { required: true, integer: true, min: 1, max: 100 },
  memoryAmberPct: { required: true, integer: true, min: 1, max: 100 },
  cpuAmberPct: { required: true, integer: true, min: 1, max: 100 },
} satisfies Record<keyof Thresholds, Rule>;

export const THEMES = ['light', 'dark'] as const;
export const BACKGROUNDS = ['none', 'indigo-aura', 'teal-drift', 'graphite'] as const;

export interface UISettings {
  theme?: (typeof THEMES)[number];
  background?: (typeof BACKGROUNDS)[number];
}

export const getThresholds = route<Thresholds>()('GET', 'system', '/api/v1/thresholds');
export const putThresholds = route<Thresholds, void, Thresholds>()('PUT', 'system', '/api/v1/thresholds');
export const getUISettings = route<UISettings>()('GET', 'system', '/api/v1/ui-settings');
export const putUISettings = route<UISettings, void, Required<UISettings>>()('PUT', 'system', '/api/v1/ui-settings');
