// Backups and restore: the backup settings (directory, daily time, how many to keep, what goes in,
// the encryption password as a secret of the secret store), a backup made now, the backups of the
// directory with what each holds, and a restore: the file, its password, a confirmation that names
// every store it replaces, the wait while the back end and every service start again on the
// restored stores, and the outcome the back end journaled when it came back.
import { signal } from '@preact/signals';
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { apiClient, isApiError } from '../../core/api';
import * as auth from '../../core/endpoints/auth';
import * as eq from '../../core/endpoints/equipment';
import * as journal from '../../core/endpoints/journal';
import * as pf from '../../core/endpoints/platform';
import { formatDateTime, formatDuration, formatSize } from '../../core/format';
import { t } from '../../core/i18n';
import { jobs, pause, startJob, type Job } from '../../core/jobs';
import { href, type PageProps } from '../../core/router';
import { can, phase } from '../../core/session';
import { Badge, ColumnHeads, Confirm, Loaded, Note, PageHead, Section } from '../../ui/common';
import { CheckField, Form, SelectField, TextField, useForm } from '../../ui/Form';
import { useResource } from '../../ui/resource';
import { secretLabel, SecretOptions, SystemTabs, useSecrets } from './shared';

const USAGE = 'backup_encryption';

// ---- The restore and the wait for the back end -------------------------------------------------

export type RestorePhase = 'restoring' | 'stopping' | 'restarting' | 'signIn' | 'checking' | 'done' | 'failed';

export interface RestoreState {
  name: string;
  phase: RestorePhase;
  startedAt: number;
  /** When the back end answered again. */
  backAt?: number;
  /** The outcome as the back end journaled it after its start, or as the restore answered. */
  outcome?: { ok: boolean; text: string };
}

export const restoreState = signal<RestoreState | null>(null);

/** Whether the back end's front answers 200 now. */
async function healthy(signal: AbortSignal): Promise<boolean> {
  try {
    await apiClient().download('GET', pf.frontHealth.url({}), { signal, background: true });
    return true;
  } catch (e) {
    if (signal.aborted) throw e;
    return false;
  }
}

/**
 * The stores are closed as the restore answers, and the back end goes away when the supervisor
 * restarts it: wait until it has been seen down, then until it answers again (or `limitMs`).
 */
export async function waitForRestart(probe: (signal: AbortSignal) => Promise<boolean>, signal: AbortSignal, onDown: () => void, limitMs = 180_000, everyMs = 250): Promise<void> {
  const start = Date.now();
  let down = false;
  while (Date.now() - start < limitMs) {
    const up = await probe(signal);
    if (!up && !down) {
      down = true;
      onDown();
    }
    if (up && down) return;
    // A back end that did not go down within a minute was not restarted; it answers, so go on.
    if (up && Date.now() - start > 60_000) return;
    await pause(everyMs, signal);
  }
  throw new Error(t('backup.noRestart'));
}

function patchRestore(change: Partial<RestoreState>): void {
  if (restoreState.value) restoreState.value = { ...restoreState.value, ...change };
}

/** The restore's events that the back end journaled at its next start. */
async function journaledOutcome(name: string, since: number): Promise<{ ok: boolean; text: string } | undefined> {
  const page = await journal.queryEvents({
    query: { typeCode: ['back.restore_completed', 'back.restore_failed', 'back.restart_requested'], fromTsMs: since - 60_000, limit: 20 },
  });
  const mine = page.items.filter((e) => (e.refs ?? []).some((r) => r.id === name) || e.typeCode === 'back.restart_requested');
  const done = mine.find((e) => e.typeCode === 'back.restore_completed' || e.typeCode === 'back.restore_failed');
  if (!done) return undefined;
  const restart = mine.find((e) => e.typeCode === 'back.restart_requested');
  return { ok: done.typeCode === 'back.restore_completed', text: [done.summary, restart?.summary].filter(Boolean).join('. ') };
}

export function startRestore(body: { name: string; passwordSecretRef?: string; password?: string }): Promise<Job> {
  const startedAt = Date.now();
  restoreState.value = { name: body.name, phase: 'restoring', startedAt };
  return startJob({
    kind: 'backup.restore',
    title: t('backup.restoreJob', { name: body.name }),
    link: href('system.backup'),
    run: async (_progress, sig) => {
      try {
        const r = await pf.restoreBackup({ body });
        if (!r.restartRequested) {
          patchRestore({ phase: 'done', outcome: { ok: true, text: t('backup.restoredNoRestart') } });
          return { ok: true, text: t('backup.restoredNoRestart') };
        }
        patchRestore({ phase: 'stopping' });
        await waitForRestart(healthy, sig, () => patchRestore({ phase: 'restarting' }));
        patchRestore({ phase: 'checking', backAt: Date.now() });
        // The restored operator accounts may not hold this session: then sign in again, and go on.
        const isIn = () => phase.value === 'signedIn';
        const signedIn = async () => {
          if (isIn()) return;
          patchRestore({ phase: 'signIn' });
          for (let i = 0; !isIn(); i++) {
            if (i > 2400) throw new Error(t('backup.noSignIn'));
            await pause(250, sig);
          }
          patchRestore({ phase: 'checking' });
        };
        await auth.me({}).catch(() => undefined);
        await signedIn();
        let outcome: { ok: boolean; text: string } | undefined;
        for (let i = 0; i < 20 && !outcome; i++) {
          try {
            outcome = await journaledOutcome(body.name, startedAt);
          } catch (e) {
            if (isApiError(e) && e.unauthorized) await signedIn();
            // Without the journal's right the restore's own answer is the outcome.
            else if (isApiError(e) && e.forbidden) break;
          }
          if (!outcome) await pause(500, sig);
        }
        outcome ??= { ok: true, text: t('backup.restoredBack') };
        patchRestore({ phase: outcome.ok ? 'done' : 'failed', outcome });
        return { ok: outcome.ok, text: outcome.text };
      } catch (e) {
        patchRestore({ phase: 'failed', outcome: { ok: false, text: isApiError(e) ? e.serverMessage : e instanceof Error ? e.message : String(e) } });
        throw e;
      }
    },
  });
}

/** The stores a restore of `f` replaces, and those it leaves as they are. */
export function replacedBy(f: pf.BackupFile): { replaced: string[]; kept: string[] } {
  const replaced = [t('backup.store.config'), t('backup.store.permissions'), t('backup.store.operators')];
  const kept: string[] = [];
  (f.includeEvents ? replaced : kept).push(t('backup.store.journal'));
  (f.includeSecrets ? replaced : kept).push(t('backup.store.secrets'));
  return { replaced, kept };
}

// ---- The page ----------------------------------------------------------------------------------

export default function Backup(_p: PageProps): JSX.Element {
  const status = useResource((signal) => pf.getBackup({ signal }), []);
  const secrets = useSecrets(USAGE);
  const running = jobs.value.find((j) => j.kind === 'backup.run' && j.state === 'running');
  const rs = restoreState.value;
  const busyRestore = rs !== null && !['done', 'failed'].includes(rs.phase);
  return (
    <div class="page" id="page-backup">
      <PageHead title={t('nav.backup')}>
        <button type="button" onClick={status.reload}>
          {t('common.refresh')}
        </button>
      </PageHead>
      <SystemTabs />
      {rs ? <RestoreProgress s={rs} reload={status.reload} /> : null}
      <Loaded r={status}>
        {(st) => (
          <>
            <div class="grid">
              <Section title={t('backup.state')} id="backup-state">
                <dl class="props">
                  <dt>{t('backup.lastRun')}</dt>
                  <dd id="backup-last">
                    {st.settings.lastRunAt ? formatDateTime(st.settings.lastRunAt) : t('integrity.never')}{' '}
                    {st.settings.lastStatus && st.settings.lastStatus !== 'never' ? <Badge tone={st.settings.lastStatus === 'ok' ? 'ok' : 'bad'}>{t(`backup.status.${st.settings.lastStatus}`)}</Badge> : null}
                  </dd>
                  {st.settings.lastError ? (
                    <>
                      <dt>{t('archives.lastError')}</dt>
                      <dd class="error">{st.settings.lastError}</dd>
                    </>
                  ) : null}
                  <dt>{t('archives.nextRun')}</dt>
                  <dd>{st.settings.autoBackupEnabled && st.settings.nextRunAt ? formatDateTime(st.settings.nextRunAt) : t('backup.autoOff')}</dd>
                  <dt>{t('archives.encryption')}</dt>
                  <dd id="backup-encryption">{st.settings.encrypted ? t('backup.encryptedWith', { secret: secretLabel(secrets.data?.find((s) => s.ref === st.settings.passwordSecretRef), st.settings.passwordSecretRef) }) : t('archives.plain')}</dd>
                </dl>
                {st.settings.encryptionWarning ? <Note kind="warn">{st.settings.encryptionWarning}</Note> : null}
                {can(eq.RIGHTS.backupAdd) ? <RunNow secrets={secrets.data ?? []} disabled={!!running || busyRestore} onDone={status.reload} /> : null}
                {running ? <p class="muted" id="backup-running">{t('backup.running', { time: formatDuration(Date.now() - running.startedAt) })}</p> : null}
              </Section>
              <Section title={t('backup.settings')} id="backup-settings">
                <Loaded r={secrets}>{(list) => <SettingsForm settings={st.settings} secrets={list} onDone={status.reload} />}</Loaded>
              </Section>
            </div>
            <Files files={st.files ?? []} dir={st.settings.backupDir ?? ''} secrets={secrets.data ?? []} disabled={busyRestore || !!running} />
          </>
        )}
      </Loaded>
    </div>
  );
}

function RunNow(p: { secrets: pf.SecretMeta[]; disabled: boolean; onDone: () => void }): JSX.Element {
  const [ref, setRef] = useState('');
  const [asking, setAsking] = useState(false);
  const last = jobs.value.find((j) => j.kind === 'backup.run');
  const run = () =>
    void startJob({
      kind: 'backup.run',
      title: t('backup.runJob'),
      link: href('system.backup'),
      run: async () => {
        const f = await pf.runBackup({ body: ref ? { passwordSecretRef: ref } : {} });
        p.onDone();
        return { ok: true, text: t('backup.made', { name: f.name, size: formatSize(f.sizeBytes) }) };
      },
    }).then(() => p.onDone());
  return (
    <div class="inline" id="backup-run">
      <label>
        {t('backup.runPassword')}{' '}
        <select value={ref} onChange={(e) => setRef((e.target as HTMLSelectElement).value)} id="backup-run-secret">
          <option value="">{t('backup.settingsPassword')}</option>
          <SecretOptions secrets={p.secrets} />
        </select>
      </label>
      <button type="button" class="primary" id="backup-run-now" disabled={p.disabled} onClick={() => setAsking(true)}>
        {t('backup.runNow')}
      </button>
      <Confirm
        open={asking}
        title={t('confirm.title')}
        onCancel={() => setAsking(false)}
        onConfirm={() => {
          setAsking(false);
          run();
        }}
      >
        <p>{t('backup.askRunNow')}</p>
      </Confirm>
      {last && last.state !== 'running' ? (
        <span class={last.state === 'failed' ? 'error' : 'ok-text'} id="backup-run-outcome" data-outcome={last.state === 'failed' ? 'error' : 'ok'}>
          {last.error ?? last.result?.text}
        </span>
      ) : null}
    </div>
  );
}

interface SettingsValues extends Record<string, unknown> {
  autoBackupEnabled: boolean;
  startTime: string;
  keepLast: string;
  backupDir: string;
  includeEvents: boolean;
  includeSecrets: boolean;
  passwordSecretRef: string;
}

function SettingsForm(p: { settings: pf.BackupSettings; secrets: pf.SecretMeta[]; onDone: () => void }): JSX.Element {
  const s = p.settings;
  const [saved, setSaved] = useState(false);
  const form = useForm<SettingsValues>({
    initial: {
      autoBackupEnabled: s.autoBackupEnabled ?? false,
      startTime: s.startTime ?? '03:00',
      keepLast: String(s.keepLast ?? 7),
      backupDir: s.backupDir ?? '',
      includeEvents: s.includeEvents ?? true,
      includeSecrets: s.includeSecrets ?? false,
      passwordSecretRef: s.passwordSecretRef ?? '',
    },
    rules: pf.BACKUP_RULES,
    check: (v) => (v.includeSecrets && !v.passwordSecretRef ? { includeSecrets: t('backup.secretsNeedPassword') } : undefined),
    submit: async (v) => {
      setSaved(false);
      await pf.updateBackupSettings({
        body: {
          autoBackupEnabled: v.autoBackupEnabled,
          startTime: v.startTime.trim(),
          keepLast: Number(v.keepLast),
          backupDir: v.backupDir.trim(),
          includeEvents: v.includeEvents,
          includeSecrets: v.includeSecrets,
          passwordSecretRef: v.passwordSecretRef,
        },
      });
      setSaved(true);
      p.onDone();
    },
  });
  const known = p.secrets.some((x) => x.ref === form.values.passwordSecretRef);
  const options = [
    { value: '', label: t('backup.noPassword') },
    ...p.secrets.map((x) => ({ value: x.ref, label: secretLabel(x) })),
    ...(!known && form.values.passwordSecretRef ? [{ value: form.values.passwordSecretRef, label: secretLabel(undefined, form.values.passwordSecretRef) }] : []),
  ];
  return (
    <Form form={form} id="backup-settings-form" submitLabel={t('eq.save')} readOnly={can(eq.RIGHTS.backupFull) ? undefined : t('backup.settingsReadOnly')}>
      <CheckField form={form} name="autoBackupEnabled" label={t('backup.auto')} />
      <TextField form={form} name="startTime" label={t('backup.startTime')} type="time" />
      <TextField form={form} name="keepLast" label={t('backup.keepLast')} type="number" />
      <TextField form={form} name="backupDir" label={t('backup.dir')} hint={t('backup.dirHint')} />
      <CheckField form={form} name="includeEvents" label={t('backup.includeEvents')} />
      <CheckField form={form} name="includeSecrets" label={t('backup.includeSecrets')} />
      {form.errors.includeSecrets ? <p class="error">{form.errors.includeSecrets}</p> : null}
      <SelectField form={form} name="passwordSecretRef" label={t('backup.password')} options={options} hint={p.secrets.length ? undefined : t('backup.noSecrets')} />
      {p.secrets.length === 0 && can(eq.RIGHTS.secretsAdd) ? <a href={href('system.secrets', {}, { usage: USAGE })}>{t('backup.makeSecret')}</a> : null}
      {saved ? <p class="ok-text" role="status">{t('thr.saved')}</p> : null}
    </Form>
  );
}

function Files(p: { files: pf.BackupFile[]; dir: string; secrets: pf.SecretMeta[]; disabled: boolean }): JSX.Element {
  const [chosen, setChosen] = useState<pf.BackupFile | null>(null);
  const mayRestore = can(eq.RIGHTS.backupFull) && can(eq.RIGHTS.operatorsFull);
  return (
    <Section title={t('backup.files')} id="backup-files">
      {p.files.length === 0 ? (
        <p class="muted">{t('backup.noFiles', { dir: p.dir })}</p>
      ) : (
        <table class="data">
          <ColumnHeads cols={['archives.file', 'backup.created', ['archives.size', 'num'], 'backup.holds', 'backup.version', 'eq.actions']} />
          <tbody>
            {p.files.map((f) => (
              <tr key={f.name} data-backup={f.name} class={chosen?.name === f.name ? 'active' : undefined}>
                <td>
                  <code>{f.name}</code>
                </td>
                <td class="time">{formatDateTime(f.createdAt ?? f.modifiedAt)}</td>
                <td class="num">{formatSize(f.sizeBytes)}</td>
                <td>
                  <Holds f={f} secrets={p.secrets} />
                </td>
                <td>{f.appVersion ?? t('format.none')}</td>
                <td>
                  {mayRestore ? (
                    <button type="button" class="link" data-action="restore" disabled={p.disabled} onClick={() => setChosen(f)}>
                      {t('backup.restore')}
                    </button>
                  ) : null}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {!mayRestore ? <p class="muted">{t('backup.restoreRights')}</p> : null}
      {chosen ? <RestoreForm key={chosen.name} f={chosen} secrets={p.secrets} onClose={() => setChosen(null)} /> : null}
    </Section>
  );
}

function Holds(p: { f: pf.BackupFile; secrets: pf.SecretMeta[] }): JSX.Element {
  const f = p.f;
  return (
    <span>
      {t('backup.holdsBase')}
      {f.includeEvents ? `, ${t('backup.store.journal')}` : ''}
      {f.includeSecrets ? `, ${t('backup.store.secrets')}` : ''}{' '}
      {f.encrypted ? <Badge tone="info">{t('backup.encrypted')}</Badge> : <Badge tone="off">{t('archives.plain')}</Badge>}
      {f.encrypted && f.passwordSecretRef ? <div class="muted">{t('backup.fileSecret', { secret: secretLabel(p.secrets.find((s) => s.ref === f.passwordSecretRef), f.passwordSecretRef) })}</div> : null}
    </span>
  );
}

function RestoreForm(p: { f: pf.BackupFile; secrets: pf.SecretMeta[]; onClose: () => void }): JSX.Element {
  const f = p.f;
  const [how, setHow] = useState<'file' | 'secret' | 'typed'>(f.passwordSecretRef ? 'file' : 'secret');
  const [ref, setRef] = useState(p.secrets[0]?.ref ?? '');
  const [password, setPassword] = useState('');
  const [asking, setAsking] = useState(false);
  const { replaced, kept } = replacedBy(f);
  const ready = !f.encrypted || how === 'file' || (how === 'secret' && ref) || (how === 'typed' && password.trim());
  const go = () => {
    setAsking(false);
    const body: { name: string; passwordSecretRef?: string; password?: string } = { name: f.name };
    if (f.encrypted && how === 'secret') body.passwordSecretRef = ref;
    if (f.encrypted && how === 'typed') body.password = password;
    setPassword('');
    void startRestore(body);
    p.onClose();
  };
  return (
    <div class="panel" id="restore-form">
      <h3>{t('backup.restoreTitle', { name: f.name })}</h3>
      <dl class="props">
        <dt>{t('backup.created')}</dt>
        <dd>{formatDateTime(f.createdAt ?? f.modifiedAt)}</dd>
        <dt>{t('backup.version')}</dt>
        <dd>{f.appVersion ?? t('format.none')}</dd>
        <dt>{t('backup.holds')}</dt>
        <dd id="restore-holds">
          <Holds f={f} secrets={p.secrets} />
        </dd>
      </dl>
      {f.encrypted ? (
        <fieldset class="form" id="restore-password">
          <legend>{t('backup.password')}</legend>
          {f.passwordSecretRef ? (
            <label>
              <input type="radio" name="restore-how" checked={how === 'file'} onChange={() => setHow('file')} /> {t('backup.useFileSecret', { secret: secretLabel(p.secrets.find((s) => s.ref === f.passwordSecretRef), f.passwordSecretRef) })}
            </label>
          ) : null}
          <label>
            <input type="radio" name="restore-how" checked={how === 'secret'} onChange={() => setHow('secret')} /> {t('backup.useSecret')}{' '}
            <select value={ref} disabled={how !== 'secret'} onChange={(e) => setRef((e.target as HTMLSelectElement).value)}>
              <SecretOptions secrets={p.secrets} />
            </select>
          </label>
          <label>
            <input type="radio" name="restore-how" checked={how === 'typed'} onChange={() => setHow('typed')} /> {t('backup.useTyped')}{' '}
            <input type="password" id="restore-typed" autoComplete="off" disabled={how !== 'typed'} value={password} onInput={(e) => setPassword((e.target as HTMLInputElement).value)} />
          </label>
        </fieldset>
      ) : null}
      <div class="buttons">
        <button type="button" class="danger" id="restore-start" disabled={!ready} onClick={() => setAsking(true)}>
          {t('backup.restore')}
        </button>
        <button type="button" onClick={p.onClose}>
          {t('confirm.no')}
        </button>
      </div>
      <Confirm open={asking} title={t('backup.confirmTitle')} confirmLabel={t('backup.restore')} onCancel={() => setAsking(false)} onConfirm={go}>
        <p>{t('backup.confirmFile', { name: f.name, created: formatDateTime(f.createdAt ?? f.modifiedAt) })}</p>
        <p id="restore-replaced">{t('backup.willReplace', { stores: replaced.join(', ') })}</p>
        {kept.length ? <p>{t('backup.willKeep', { stores: kept.join(', ') })}</p> : null}
        <p class="muted">{t('backup.willRestart')}</p>
      </Confirm>
    </div>
  );
}

function RestoreProgress(p: { s: RestoreState; reload: () => void }): JSX.Element {
  const s = p.s;
  const finished = s.phase === 'done' || s.phase === 'failed';
  return (
    <Note kind={finished ? (s.phase === 'done' ? 'ok' : 'error') : 'info'} id="restore-state">
      <div data-phase={s.phase}>
        <strong>{t('backup.restoreOf', { name: s.name })}</strong>: {t(`backup.phase.${s.phase}`)}
        {s.backAt ? <span class="muted"> · {t('backup.backAfter', { time: formatDuration(s.backAt - s.startedAt) })}</span> : null}
      </div>
      {s.outcome ? (
        <div id="restore-outcome" data-outcome={s.outcome.ok ? 'ok' : 'error'}>
          {s.outcome.text}
        </div>
      ) : null}
      {finished ? (
        <button type="button" onClick={() => ((restoreState.value = null), p.reload())}>
          {t('common.close')}
        </button>
      ) : null}
    </Note>
  );
}
