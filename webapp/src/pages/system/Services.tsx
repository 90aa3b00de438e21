// The services of the installation and the settings of the platform: every program the
// supervisor runs with its state as it reports it (live), its start, stop and restart through the
// supervisor's commands (each confirmed; a refused command shows the server's words), the exchange
// logging of each OSDP instance with its live log lines, the thresholds by which the overview
// judges the platform, and the interface settings.
import { signal } from '@preact/signals';
import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { serviceName, serviceState } from '../../ui/states';
import * as eq from '../../core/endpoints/equipment';
import * as maint from '../../core/endpoints/maintenance';
import * as pf from '../../core/endpoints/platform';
import { formatDateTime, formatTime } from '../../core/format';
import { serverText, t, tOr } from '../../core/i18n';
import { lineStates, liveStream, onHwChange, serviceStates, useLiveState, type ServiceState } from '../../core/live';
import type { PageProps } from '../../core/router';
import { can } from '../../core/session';
import { Outcome, useAction } from '../../ui/action';
import { Badge, ColumnHeads, Confirm, Loaded, PageHead, Section } from '../../ui/common';
import { CheckField, Form, SelectField, TextField, useForm } from '../../ui/Form';
import { RowCommand } from '../../ui/EditorSection';
import { useResource } from '../../ui/resource';
import { controllerSerial } from '../equipment/shared';
import { instanceEventOf } from '../maintenance/operations';
import { SystemTabs } from './shared';

export default function Services(_p: PageProps): JSX.Element {
  const live = can(eq.RIGHTS.read);
  useLiveState(live);
  return (
    <div class="page" id="page-services">
      <PageHead title={t('nav.system')} />
      <SystemTabs />
      {live ? <ServiceList /> : null}
      {live ? <OsdpLogging /> : null}
      {/* The installation's settings are changed with their own right only. */}
      {can('equipment.settings.full') ? (
        <div class="grid">
          <ThresholdsForm />
          <UISettingsForm />
        </div>
      ) : null}
    </div>
  );
}

/** The supervisor itself takes no commands; every other program does. */
const SUPERVISOR = 'svc_ctrl';

/** A state a service passed through, as the stream brought it. */
export interface Passed {
  at: number;
  key: string;
  text: string;
  reason?: string;
}

/**
 * The states of each service as they arrive, the last few changes kept: a restart's stop may
 * last a moment only, and the operator still sees that the service went and came back.
 */
export const serviceHistory = signal<ReadonlyMap<string, readonly Passed[]>>(new Map());

export function recordServiceState(history: ReadonlyMap<string, readonly Passed[]>, id: string, s: ServiceState | null, at: number, keep = 6): ReadonlyMap<string, readonly Passed[]> {
  const st = serviceState(s ?? undefined);
  const list = history.get(id) ?? [];
  const last = list[list.length - 1];
  if (last && last.key === st.key && last.reason === s?.reason) return history;
  const next = new Map(history);
  next.set(id, [...list, { at, key: st.key, text: st.text, reason: s?.reason }].slice(-keep));
  return next;
}

function useServiceHistory(): void {
  useEffect(
    () =>
      liveStream().on('service-state', (m) => {
        try {
          const v = JSON.parse(m.data) as { topic?: string; tombstone?: boolean; env?: { payload?: Record<string, unknown> } | null };
          const topic = v.topic ?? '';
          const id = topic.slice(topic.lastIndexOf('/') + 1);
          if (!id) return;
          const payload = v.tombstone ? null : ((v.env?.payload ?? null) as ServiceState | null);
          serviceHistory.value = recordServiceState(serviceHistory.value, id, payload ? { ...payload, serviceId: id } : null, Date.now());
        } catch {
          /* a frame that is not JSON: nothing to record */
        }
      }),
    [],
  );
}

type Ask = { id: string; cmd: pf.ServiceCmd } | null;

function ServiceList(): JSX.Element {
  useServiceHistory();
  const [asking, setAsking] = useState<Ask>(null);
  const action = useAction();
  const mayCommand = can(eq.RIGHTS.backupFull);
  const inventory = useResource((signal) => eq.getInventory({ signal }), []);
  // The programs the supervisor reports, and the OSDP instances the inventory wants that it does
  // not report (yet).
  const known = new Map<string, ServiceState | undefined>([...serviceStates.value.values()].map((s) => [s.value.serviceId, s.value]));
  for (const i of inventory.data?.osdpInstances ?? []) if (!known.has(i.serviceId)) known.set(i.serviceId, undefined);
  const ids = [...known.keys()].sort((a, b) => order(a) - order(b) || a.localeCompare(b));
  const run = (a: NonNullable<Ask>) =>
    action
      .run(async () => {
        const r = await pf.serviceCommand({ params: { serviceId: a.id }, body: { cmdType: a.cmd, requestId: `ui-${Date.now()}` } });
        return t('svc.sent', { cmd: t(`svc.cmd.${a.cmd}`), id: serviceName(r.serviceId) });
      })
      .finally(() => setAsking(null));
  return (
    <Section
      title={t('svc.title')}
      id="services-list"
      actions={
        mayCommand ? (
          <button type="button" id="restart-all" onClick={() => setAsking({ id: SUPERVISOR, cmd: 'restart_all' })}>
            {t('svc.restartAll')}
          </button>
        ) : null
      }
    >
      <Outcome note={action.note} block />
      {ids.length === 0 ? (
        <p class="muted">{t('svc.none')}</p>
      ) : (
        <table class="data">
          <ColumnHeads cols={['svc.service', 'svc.state', 'svc.desired', ['svc.restarts', 'num'], 'svc.reason', 'svc.since', 'svc.lastError', 'eq.actions']} />
          <tbody>
            {ids.map((id) => {
              const s = known.get(id);
              const st = serviceState(s);
              return (
                <tr key={id} data-service={id} data-state={st.key}>
                  <th scope="row">
                    {serviceName(id, s?.serviceType)}
                  </th>
                  <td>
                    <Badge tone={st.tone}>{st.text}</Badge>
                    <History list={serviceHistory.value.get(id) ?? []} />
                  </td>
                  <td>{s?.desiredState ? tOr(`svc.desiredState.${s.desiredState}`, s.desiredState) : t('format.none')}</td>
                  <td class="num">{s?.restartCount ?? t('format.none')}</td>
                  <td>{s?.reason ? tOr(`svc.reasonText.${s.reason}`, s.reason) : t('format.none')}</td>
                  <td class="time">{s?.startedAt ? formatDateTime(s.startedAt) : t('format.none')}</td>
                  <td class="error">{s?.lastError ? serverText(s.lastError) : ''}</td>
                  <td>
                    {mayCommand && id !== SUPERVISOR ? (
                      <>
                        <RowCommand may label={t('svc.cmd.restart')} action="restart" class="link" disabled={action.busy} onClick={() => setAsking({ id, cmd: 'restart' })} />{' '}
                        {s?.desiredState === 'stopped' ? (
                          <RowCommand may label={t('svc.cmd.start')} action="start" class="link" disabled={action.busy} onClick={() => setAsking({ id, cmd: 'start' })} />
                        ) : (
                          <RowCommand may label={t('svc.cmd.stop')} action="stop" class="link" disabled={action.busy} onClick={() => setAsking({ id, cmd: 'stop' })} />
                        )}
                      </>
                    ) : null}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      <Confirm open={asking !== null} title={t('confirm.title')} busy={action.busy} onCancel={() => setAsking(null)} onConfirm={() => asking && void run(asking)}>
        <p>{asking ? (asking.cmd === 'restart_all' ? t('svc.askRestartAll') : t('svc.ask', { cmd: t(`svc.cmd.${asking.cmd}`), id: asking.id })) : ''}</p>
        {asking && (asking.cmd === 'restart_all' || asking.id === 'svc_back') ? <p class="muted">{t('svc.backendWarning')}</p> : null}
      </Confirm>
    </Section>
  );
}

/** The states a service went through while the page showed, oldest first. */
function History(p: { list: readonly Passed[] }): JSX.Element | null {
  if (p.list.length < 2) return null;
  return (
    <ol class="history" data-history aria-label={t('svc.history')}>
      {p.list.map((x, i) => (
        <li key={`${x.at}-${i}`} data-state={x.key}>
          {formatTime(x.at)} {x.text}
          {x.reason ? ` (${tOr(`svc.reasonText.${x.reason}`, x.reason)})` : ''}
        </li>
      ))}
    </ol>
  );
}

function order(id: string): number {
  const kind = id.split(':')[0];
  return ['svc_ctrl', 'svc_back', 'svc_behavior', 'svc_discover', 'svc_osdp'].indexOf(kind ?? '');
}

interface LogLine {
  at: number;
  instance: string;
  level: string;
  text: string;
}

/** The exchange logging of each OSDP instance, its outcome, and the log lines it sends. */
function OsdpLogging(): JSX.Element {
  const model = useResource(async (signal) => ({ serial: await controllerSerial(), inventory: await eq.getInventory({ signal }) }), []);
  const [lines, setLines] = useState<LogLine[]>([]);
  const [outcomes, setOutcomes] = useState<Record<string, { ok: boolean; text: string }>>({});
  useEffect(() => {
    const offLog = liveStream().on('osdp-instance-log', (m) => {
      try {
        const v = JSON.parse(m.data) as { topic?: string; env?: { payload?: { level?: number; levelName?: string; message?: string; text?: string } } };
        const p = v.env?.payload ?? {};
        const topic = v.topic ?? '';
        setLines((ls) => [{ at: Date.now(), instance: topic.slice(topic.lastIndexOf('/') + 1), level: p.levelName ?? String(p.level ?? ''), text: p.message ?? p.text ?? '' }, ...ls].slice(0, 100));
      } catch {
        /* a frame that is not JSON: nothing to show */
      }
    });
    const offEvents = onHwChange((c) => {
      const e = instanceEventOf(c);
      if (!e || (e.eventType !== 'logging_changed' && e.eventType !== 'logging_failed')) return;
      const d = e.data;
      setOutcomes((o) => ({
        ...o,
        [e.instance]:
          e.eventType === 'logging_changed'
            ? { ok: true, text: t('log.changed', { level: String(d.levelName ?? ''), mqtt: d.mqttEnabled ? t('format.yes') : t('format.no'), file: d.fileEnabled ? t('format.yes') : t('format.no') }) }
            : { ok: false, text: t('maint.failed', { error: String(d.error ?? '') }) },
      }));
    });
    return () => {
      offLog();
      offEvents();
    };
  }, []);
  return (
    <Section title={t('log.title')} id="osdp-logging">
      <p class="muted">{t('log.hint')}</p>
      <Loaded r={model}>
        {(m) =>
          (m.inventory.osdpInstances ?? []).length === 0 ? (
            <p class="muted">{t('log.noInstances')}</p>
          ) : (
            <>
              {(m.inventory.osdpInstances ?? []).map((i) => {
                const instanceId = (lineStates.value.get(i.lineNo)?.value as { publisher?: { runtimeInstanceId?: string } } | undefined)?.publisher?.runtimeInstanceId;
                return <LoggingForm key={i.serviceId} serial={m.serial} instance={i} outcome={instanceId ? outcomes[instanceId] : undefined} />;
              })}
              <h3>{t('log.lines')}</h3>
              {lines.length === 0 ? (
                <p class="muted">{t('log.noLines')}</p>
              ) : (
                <ul class="feed" id="osdp-log-lines">
                  {lines.map((l, i) => (
                    <li key={`${l.at}-${i}`}>
                      <span class="muted">{formatTime(l.at)}</span> <span class="kind">{serviceName(`svc_osdp:${l.instance.replace(/^\D+/, '')}`)}</span> <Badge tone={/ERR|CRIT|ALERT|EMERG/.test(l.level) ? 'bad' : /WARN/.test(l.level) ? 'warn' : 'off'}>{l.level}</Badge>{' '}
                      {/* The service's own log line, shown as it wrote it. */}
                      <span class="code">{l.text}</span>
                    </li>
                  ))}
                </ul>
              )}
            </>
          )
        }
      </Loaded>
    </Section>
  );
}

interface LogValues extends Record<string, unknown> {
  level: string;
  mqttEnabled: boolean;
  fileEnabled: boolean;
}

function LoggingForm(p: { serial: string; instance: eq.OsdpInstance; outcome?: { ok: boolean; text: string } }): JSX.Element {
  const [sent, setSent] = useState(false);
  const form = useForm<LogValues>({
    initial: { level: 'INFO', mqttEnabled: false, fileEnabled: false },
    submit: async (v) => {
      setSent(false);
      await maint.setLogging({
        params: { controllerSerial: p.serial, lineNo: p.instance.lineNo },
        body: { instanceLineNo: p.instance.lineNo, level: v.level, mqttEnabled: v.mqttEnabled, fileEnabled: v.fileEnabled },
      });
      setSent(true);
    },
  });
  const mayChange = can(eq.RIGHTS.full);
  return (
    <div class="panel" data-instance={p.instance.serviceId}>
      <h3>
        {serviceName(p.instance.serviceId, 'svc_osdp')} <span class="muted">{p.instance.port}</span>
      </h3>
      {mayChange ? (
        <Form form={form} id={`log-${p.instance.lineNo}`} class="form inline" submitLabel={t('log.apply')}>
          <SelectField form={form} name="level" id={`log-${p.instance.lineNo}-level`} label={t('log.level')} options={maint.LOG_LEVELS.map((x) => ({ value: x, label: tOr(`log.levels.${x}`, x) }))} />
          <CheckField form={form} name="mqttEnabled" id={`log-${p.instance.lineNo}-mqtt`} label={t('log.mqtt')} />
          <CheckField form={form} name="fileEnabled" id={`log-${p.instance.lineNo}-file`} label={t('log.file')} />
        </Form>
      ) : null}
      {p.outcome ? (
        <p class={p.outcome.ok ? 'ok-text' : 'error'} data-outcome={p.outcome.ok ? 'ok' : 'error'}>
          {p.outcome.text}
        </p>
      ) : sent ? (
        <p class="muted">{t('log.sent')}</p>
      ) : null}
    </div>
  );
}

interface ThresholdValues extends Record<string, unknown> {
  passExpiringSoonDays: string;
  sessionLongMin: string;
  diskDbAmberPct: string;
  diskDbRedPct: string;
  memoryAmberPct: string;
  cpuAmberPct: string;
}

/** The thresholds in the order of their rules (the order of the form). */
const THRESHOLD_KEYS = Object.keys(pf.THRESHOLD_RULES) as (keyof typeof pf.THRESHOLD_RULES)[];

function ThresholdsForm(): JSX.Element {
  const stored = useResource((signal) => pf.getThresholds({ signal }), []);
  return (
    <Section title={t('thr.title')} id="thresholds">
      <Loaded r={stored}>{(s) => <ThresholdsFields stored={s} />}</Loaded>
    </Section>
  );
}

function ThresholdsFields(p: { stored: pf.Thresholds }): JSX.Element {
  const [saved, setSaved] = useState(false);
  const initial = Object.fromEntries(THRESHOLD_KEYS.map((k) => [k, String(p.stored[k] ?? '')])) as ThresholdValues;
  const form = useForm<ThresholdValues>({
    initial,
    rules: pf.THRESHOLD_RULES,
    check: (v) => (Number(v.diskDbAmberPct) >= Number(v.diskDbRedPct) ? { diskDbAmberPct: t('thr.diskOrder') } : undefined),
    submit: async (v) => {
      setSaved(false);
      const r = await pf.putThresholds({ body: Object.fromEntries(THRESHOLD_KEYS.map((k) => [k, Number(v[k])])) as pf.Thresholds });
      form.setAll(Object.fromEntries(THRESHOLD_KEYS.map((k) => [k, String(r[k] ?? '')])) as ThresholdValues);
      setSaved(true);
    },
  });
  return (
    <Form form={form} id="thresholds-form" submitLabel={t('eq.save')}>
      {THRESHOLD_KEYS.map((k) => (
        <TextField key={k} form={form} name={k} label={t(`thr.${k}`)} type="number" />
      ))}
      {saved ? <p class="ok-text" role="status">{t('thr.saved')}</p> : null}
    </Form>
  );
}

interface UIValues extends Record<string, unknown> {
  theme: string;
  background: string;
}

function UISettingsForm(): JSX.Element {
  const stored = useResource((signal) => pf.getUISettings({ signal }), []);
  return (
    <Section title={t('ui.title')} id="ui-settings">
      <Loaded r={stored}>{(s) => <UIFields stored={s} />}</Loaded>
    </Section>
  );
}

function UIFields(p: { stored: pf.UISettings }): JSX.Element {
  const [saved, setSaved] = useState(false);
  const form = useForm<UIValues>({
    initial: { theme: p.stored.theme ?? 'light', background: p.stored.background ?? 'graphite' },
    submit: async (v) => {
      setSaved(false);
      await pf.putUISettings({ body: { theme: v.theme as pf.UISettings['theme'] & string, background: v.background as pf.UISettings['background'] & string } as Required<pf.UISettings> });
      setSaved(true);
    },
  });
  return (
    <Form form={form} id="ui-form" submitLabel={t('eq.save')}>
      <SelectField form={form} name="theme" label={t('ui.theme')} options={pf.THEMES.map((x) => ({ value: x, label: t(`ui.themes.${x}`) }))} />
      <SelectField form={form} name="background" label={t('ui.background')} options={pf.BACKGROUNDS.map((x) => ({ value: x, label: t(`ui.backgrounds.${x}`) }))} />
      <p class="muted">{t('ui.hint')}</p>
      {saved ? <p class="ok-text" role="status">{t('thr.saved')}</p> : null}
    </Form>
  );
}
