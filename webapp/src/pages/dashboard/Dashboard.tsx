// The overview: what needs attention now, the services and the links of the installation (live),
// the platform's load, the service and link-loss timelines, passes that end soon and denials.
import { Fragment, type JSX } from 'preact';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { EventList } from '../../ui/EventList';
import { actionHref, eventLink } from '../../core/links';
import { JOURNAL_RIGHT } from '../../core/rights';
import { commState, journalWord, serviceName, serviceState, SEVERITY_TONE } from '../../ui/states';
import { alarmCount, alarmSound, alarmsNewest, setAlarmSound } from '../../core/alarms';
import * as hw from '../../core/endpoints/hw';
import * as journal from '../../core/endpoints/journal';
import * as sys from '../../core/endpoints/system';
import { formatDate, formatDateTime, formatDuration, formatNumber, formatTime, toMs } from '../../core/format';
import { serverText, t, tOr, type TextKey } from '../../core/i18n';
import { deviceStates, LIVE_RIGHT, lineStates, serviceStates, useLiveState } from '../../core/live';
import { href, type PageProps } from '../../core/router';
import { can } from '../../core/session';
import { Chart } from '../../ui/Chart';
import { Badge, Loaded, Note, PageHead, Section, type Tone } from '../../ui/common';
import { useResource } from '../../ui/resource';

const MINUTE = 60_000;

export default function Dashboard(p: PageProps): JSX.Element {
  const live = can(LIVE_RIGHT);
  useLiveState(live);
  const focus = p.query.get('focus') ?? '';
  const attention = useResource((signal, background) => sys.attention({ signal, background }), [], { pollMs: MINUTE });
  useEffect(() => {
    if (attention.data) recordPlatform(attention.data);
  }, [attention.data]);

  return (
    <div class="page" id="page-dashboard">
      <PageHead title={t('nav.dashboard')}>
        {attention.at ? <span class="muted">{t('common.updated', { time: formatTime(attention.at) })}</span> : null}
        <button type="button" onClick={attention.reload}>
          {t('common.refresh')}
        </button>
      </PageHead>
      {can(JOURNAL_RIGHT) ? <AlarmsPanel /> : null}
      <Section title={t('dash.attention')} id="attention" class="attention">
        <Loaded r={attention}>{(a) => <AttentionList a={a} />}</Loaded>
      </Section>
      <div class="grid">
        {live ? <ServicesPanel /> : null}
        <PlatformPanel a={attention.data} />
      </div>
      {live ? <EquipmentPanel focus={focus} /> : <Note kind="info">{t('dash.noLive')}</Note>}
      <TimelinesPanel />
      {/* Both reports name persons. */}
      {can('iam.persons.read') ? (
        <div class="grid">
          <PassesPanel />
          <DenialsPanel />
        </div>
      ) : null}
    </div>
  );
}

const ALARM_ORDER: readonly string[] = [...journal.SEVERITIES].reverse();
const ALARM_TONE: Record<string, Tone> = { critical: 'bad', warning: 'warn', notice: 'info', info: 'off' };

/** The unacknowledged alarms by severity, newest first, each leading to its acknowledgement. */
function AlarmsPanel(): JSX.Element {
  const n = alarmCount.value;
  const list = alarmsNewest.value;
  const groups = ALARM_ORDER.map((sev) => [sev, list.filter((e) => e.severity === sev)] as const)
    .concat([['other', list.filter((e) => !ALARM_ORDER.includes(e.severity))] as const])
    .filter(([, items]) => items.length > 0);
  return (
    <Section
      title={t('alarms.panel')}
      id="alarms-panel"
      class={n ? 'alarms-on' : undefined}
      actions={
        <label class="inline" title={t('alarms.soundHint')}>
          <input type="checkbox" id="alarm-sound" checked={alarmSound.value} onChange={(e) => setAlarmSound((e.target as HTMLInputElement).checked)} /> {t('alarms.sound')}
        </label>
      }
    >
      {n === null ? (
        <p class="muted">{t('app.loading')}</p>
      ) : n === 0 ? (
        <p class="muted" id="alarms-panel-none">
          {t('alarms.none')}
        </p>
      ) : (
        <>
          {groups.map(([sev, items]) => (
            <div key={sev} class="alarm-group" data-severity={sev}>
              <h3>
                <Badge tone={ALARM_TONE[sev] ?? 'off'}>{journalWord('severity', sev)}</Badge>
              </h3>
              <ul class="plain">
                {items.map((e) => {
                  const l = eventLink(e.eventId);
                  return (
                    <li key={e.eventId} data-alarm={e.eventId} data-severity={e.severity}>
                      <span class="time">{formatDateTime(e.tsMs)}</span> {e.summary}{' '}
                      {l ? (
                        <a href={l} data-accept={e.eventId}>
                          {t('alarms.toAccept')}
                        </a>
                      ) : null}
                    </li>
                  );
                })}
              </ul>
            </div>
          ))}
          <p>
            <a href={href('alarms')}>{t('alarms.panelMore', { n })}</a>
          </p>
        </>
      )}
    </Section>
  );
}

const ORDER: Record<string, number> = { red: 0, amber: 1, gray: 2, ok: 3 };

function AttentionList(p: { a: sys.Attention }): JSX.Element {
  const domains = p.a.domains ?? [];
  if (domains.length === 0) return <p class="muted">{t('table.empty')}</p>;
  return (
    <div>
      {domains.map((d) => {
        const items = [...(d.items ?? [])].sort((x, y) => (ORDER[x.severity] ?? 9) - (ORDER[y.severity] ?? 9));
        return (
          <div key={d.domainId} class="domain-block" data-domain={d.domainId} data-severity={d.severity}>
            <div class="domain">
              <h3>{d.title ?? d.domainId}</h3>
              <Badge tone={SEVERITY_TONE[d.severity] ?? 'off'}>{t(`dash.severity.${d.severity}` as TextKey)}</Badge>
              {d.attentionCount ? <span>{t('dash.attentionCount', { n: d.attentionCount })}</span> : null}
              {d.neutralFact ? <span class="muted">{d.neutralFact}</span> : null}
            </div>
            <ul class="probes">
              {items.filter((pr) => pr.severity !== 'ok').map((pr) => (
                <ProbeItem key={pr.probeId} pr={pr} />
              ))}
            </ul>
            {items.some((pr) => pr.severity === 'ok') ? (
              <details class="probes-ok">
                <summary>{t('dash.okProbes', { n: items.filter((pr) => pr.severity === 'ok').length })}</summary>
                <ul class="probes">
                  {items.filter((pr) => pr.severity === 'ok').map((pr) => (
                    <ProbeItem key={pr.probeId} pr={pr} />
                  ))}
                </ul>
              </details>
            ) : null}
          </div>
        );
      })}
    </div>
  );
}

function ProbeItem(p: { pr: sys.Probe }): JSX.Element {
  const pr = p.pr;
  return (
    <li data-probe={pr.probeId} data-severity={pr.severity}>
      <Badge tone={SEVERITY_TONE[pr.severity] ?? 'off'}>{t(`dash.severity.${pr.severity}` as TextKey)}</Badge>{' '}
      <Linked href={actionHref(pr.actionLink)}>{pr.label ?? pr.probeId}</Linked>
      {pr.value ? `: ${pr.value}` : ''}
      {pr.threshold ? <span class="muted"> ({t('dash.threshold', { v: pr.threshold })})</span> : null}
      {pr.objects?.length ? (
        <ul class="objects">
          {pr.objects.map((o, i) => (
            <li key={`${o.id ?? i}`}>
              <Linked href={actionHref(o.actionLink)}>{objectLabel(pr.probeId, o.label ?? String(o.id ?? ''))}</Linked>
              {o.value ? ` — ${o.value}` : ''}
            </li>
          ))}
          {pr.objectsTotal && pr.objectsTotal > pr.objects.length ? <li>{t('dash.andMore', { n: pr.objectsTotal - pr.objects.length })}</li> : null}
        </ul>
      ) : null}
    </li>
  );
}

/**
 * A probe's object in words: the services probe names a service by its id and state
 * ("svc_osdp:1 (stopped)"), which read as the service's name and the state's words.
 */
function objectLabel(probeId: string, label: string): string {
  const m = probeId === 'platform.services' ? /^(\S+) \(([a-z_]+)\)$/.exec(label) : null;
  return m ? `${serviceName(m[1]!)} (${tOr(`state.service.${m[2]}`, m[2]!).toLowerCase()})` : label;
}

function Linked(p: { href: string | undefined; children: string }): JSX.Element {
  return p.href ? <a href={p.href}>{p.children}</a> : <span>{p.children}</span>;
}

function ServicesPanel(): JSX.Element {
  const services = [...serviceStates.value.values()].sort((a, b) => a.value.serviceId.localeCompare(b.value.serviceId));
  return (
    <Section title={t('dash.services')} id="services">
      {services.length === 0 ? (
        <p class="muted">{t('dash.noServices')}</p>
      ) : (
        <table class="data compact">
          <thead>
            <tr>
              <th scope="col">{t('dash.service')}</th>
              <th scope="col">{t('dash.state')}</th>
              <th scope="col">{t('dash.since')}</th>
              <th scope="col" class="num">{t('dash.restarts')}</th>
            </tr>
          </thead>
          <tbody>
            {services.map(({ value: s }) => {
              const st = serviceState(s);
              const started = toMs(s.startedAt);
              return (
                <tr key={s.serviceId} data-service={s.serviceId} data-state={st.key}>
                  <td>
                    {serviceName(s.serviceId, s.serviceType)}
                    {s.lineNo ? <span class="muted"> · {hw.lineLabel(s.lineNo)}</span> : null}
                  </td>
                  <td>
                    <Badge tone={st.tone}>{st.text}</Badge>
                    {s.lastError || (st.tone !== 'ok' && s.reason) ? <div class="muted">{s.lastError ? serverText(s.lastError) : tOr(`svc.reasonText.${s.reason}`, s.reason ?? '')}</div> : null}
                  </td>
                  <td class="time">{started ? `${formatDateTime(started)} (${formatDuration(Date.now() - started)})` : t('format.none')}</td>
                  <td class="num">{formatNumber(s.restartCount ?? 0)}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </Section>
  );
}

function EquipmentPanel(p: { focus: string }): JSX.Element {
  const lines = useResource((signal) => hw.listLines({ signal }), []);
  const devices = useResource((signal) => hw.listDevices({ signal }), []);
  useEffect(() => {
    if (!p.focus) return;
    document.querySelector(`[data-focus="${CSS.escape(p.focus)}"]`)?.scrollIntoView({ block: 'center' });
  }, [p.focus, lines.data, devices.data]);
  return (
    <Section title={t('dash.equipment')} id="equipment">
      <Loaded r={lines}>
        {(ls) => (
          <Loaded r={devices}>
            {(ds) => {
              const all = ds ?? [];
              const lineList = ls ?? [];
              if (lineList.length === 0 && all.length === 0) return <p class="muted">{t('dash.noEquipment')}</p>;
              return (
                <table class="data compact">
                  <thead>
                    <tr>
                      <th scope="col">{t('dash.lineOrDevice')}</th>
                      <th scope="col">{t('dash.link')}</th>
                      <th scope="col">{t('dash.lastSeen')}</th>
                    </tr>
                  </thead>
                  <tbody>
                    {lineList.map((l) => {
                      const ls2 = lineStates.value.get(l.lineNo)?.value;
                      const st = commState(ls2?.comm);
                      const onLine = all.filter((d) => d.lineNo === l.lineNo);
                      return [
                        <tr key={`l${l.lineNo}`} class={`line-row${p.focus === `line:${l.lineNo}` ? ' focused' : ''}`} data-focus={`line:${l.lineNo}`} data-line={l.lineNo} data-comm={ls2?.comm ?? 'unknown'}>
                          <th scope="row">
                            {hw.lineLabel(l.lineNo)} <span class="muted">{l.port}</span>
                            {!l.enabled ? <span class="muted"> · {t('dash.disabled')}</span> : null}
                          </th>
                          <td>
                            <Badge tone={st.tone}>{st.text}</Badge> {ls2?.display?.serviceLabel ? <span class="muted">{ls2.display.serviceLabel}</span> : null}
                          </td>
                          <td class="time">{ls2?.service?.lastSeenTs ? formatTime(ls2.service.lastSeenTs) : t('format.none')}</td>
                        </tr>,
                        ...onLine.map((d) => <DeviceRow key={`d${d.deviceId}`} d={d} focus={p.focus} />),
                      ];
                    })}
                    {all.filter((d) => !lineList.some((l) => l.lineNo === d.lineNo)).map((d) => (
                      <DeviceRow key={`d${d.deviceId}`} d={d} focus={p.focus} />
                    ))}
                  </tbody>
                </table>
              );
            }}
          </Loaded>
        )}
      </Loaded>
    </Section>
  );
}

function DeviceRow(p: { d: hw.Device; focus: string }): JSX.Element {
  const s = deviceStates.value.get(p.d.deviceId)?.value;
  const st = commState(p.d.enabled ? s?.comm : undefined);
  const key = `device:${p.d.deviceId}`;
  return (
    <tr class={`device-row${p.focus === key ? ' focused' : ''}`} data-focus={key} data-device={p.d.deviceId} data-comm={s?.comm ?? 'unknown'}>
      <td class="indent">
        {hw.deviceLabel(p.d)}
        {s?.details?.tamper ? <Badge tone="bad">{t('dash.tamper')}</Badge> : null}
        {s?.details?.powerFailure ? <Badge tone="bad">{t('dash.power')}</Badge> : null}
      </td>
      <td>{p.d.enabled ? <Badge tone={st.tone}>{st.text}</Badge> : <span class="muted">{t('dash.disabled')}</span>}</td>
      <td class="time">{s?.lastSeenTs ? formatTime(s.lastSeenTs) : t('format.none')}</td>
    </tr>
  );
}

// ---- Platform: the host's load now, and its course while the application is open.

interface Sample {
  at: number;
  cpu: number | null;
  memory: number | null;
  disk: number | null;
}
const samples: Sample[] = [];
const SAMPLE_KEEP = 24 * 60;

function pct(probe: sys.Probe | undefined): number | null {
  const m = /(-?\d+(?:[.,]\d+)?)\s*%/.exec(probe?.value ?? '');
  return m ? Number(m[1]!.replace(',', '.')) : null;
}

function platformProbes(a: sys.Attention | undefined) {
  const items = a?.domains?.find((d) => d.domainId === 'platform')?.items ?? [];
  const by = (id: string) => items.find((i) => i.probeId === id);
  return { cpu: by('platform.cpu'), memory: by('platform.memory'), disk: by('platform.diskDb') };
}

function recordPlatform(a: sys.Attention): void {
  const p = platformProbes(a);
  const at = toMs(a.generatedAt) ?? Date.now();
  if (samples.length && samples[samples.length - 1]!.at === at) return;
  samples.push({ at, cpu: pct(p.cpu), memory: pct(p.memory), disk: pct(p.disk) });
  if (samples.length > SAMPLE_KEEP) samples.splice(0, samples.length - SAMPLE_KEEP);
}

function PlatformPanel(p: { a: sys.Attention | undefined }): JSX.Element {
  const probes = platformProbes(p.a);
  const rows: [TextKey, sys.Probe | undefined][] = [
    ['dash.cpu', probes.cpu],
    ['dash.memory', probes.memory],
    ['dash.disk', probes.disk],
  ];
  const n = samples.length;
  const series = useMemo(
    () => [
      { label: t('dash.cpu'), values: samples.map((s) => s.cpu), color: '#1f5fbf', format: (v: number) => `${v} %` },
      { label: t('dash.memory'), values: samples.map((s) => s.memory), color: '#8a5a00', format: (v: number) => `${v} %` },
      { label: t('dash.disk'), values: samples.map((s) => s.disk), color: '#1e7a3c', format: (v: number) => `${v} %` },
    ],
    [n],
  );
  const x = useMemo(() => samples.map((s) => s.at), [n]);
  return (
    <Section title={t('dash.platform')} id="platform">
      {rows.map(([label, probe]) => {
        const v = pct(probe);
        return (
          <div class="meter" key={label} data-metric={probe?.probeId}>
            <span>{t(label)}</span>
            {v === null ? <span class="muted">{t('dash.notMeasured')}</span> : <progress max={100} value={v} aria-label={t(label)} />}
            <span>
              {probe?.value ?? t('format.none')} {probe ? <Badge tone={SEVERITY_TONE[probe.severity] ?? 'off'}>{t(`dash.severity.${probe.severity}` as TextKey)}</Badge> : null}
            </span>
          </div>
        );
      })}
      {n >= 2 ? <Chart id="platform-chart" label={t('dash.platformCourse')} x={x} series={series} yRange={[0, 100]} height={140} /> : <p class="muted">{t('dash.platformCourseHint')}</p>}
    </Section>
  );
}

// ---- Timelines

function TimelinesPanel(): JSX.Element {
  const [period, setPeriod] = useState<sys.Period>('24h');
  const services = useResource((signal, background) => sys.serviceTimeline({ signal, background, query: { period } }), [period], { pollMs: 5 * MINUTE });
  const links = useResource((signal, background) => sys.linkLossTimeline({ signal, background, query: { period } }), [period], { pollMs: 5 * MINUTE });
  const objects = useResource((signal, background) => sys.objectLinkLossTimeline({ signal, background, query: { period } }), [period], { pollMs: 5 * MINUTE });
  return (
    <Section
      title={t('dash.timelines')}
      id="timelines"
      actions={
        <span class="inline" role="group" aria-label={t('dash.period')}>
          {sys.PERIODS.map((x) => (
            <button key={x} type="button" aria-pressed={period === x} onClick={() => setPeriod(x)}>
              {t(`dash.period.${x}` as TextKey)}
            </button>
          ))}
        </span>
      }
    >
      <h3>{t('dash.serviceTimeline')}</h3>
      <Loaded r={services}>{(s) => <ServiceTimeline s={s} />}</Loaded>
      <div class="grid">
        <div>
          <h3>{t('dash.linkLoss')}</h3>
          <Loaded r={links}>{(l) => <LossChart id="link-loss-chart" l={l} />}</Loaded>
        </div>
        <div>
          <h3>{t('dash.objectLoss')}</h3>
          <Loaded r={objects}>{(l) => <LossChart id="object-loss-chart" l={l} />}</Loaded>
        </div>
      </div>
    </Section>
  );
}

function ServiceTimeline(p: { s: sys.ServiceTimeline }): JSX.Element {
  const rows = p.s.services ?? [];
  if (rows.length === 0) return <p class="muted">{t('table.empty')}</p>;
  const span = Math.max(1, p.s.toMs - p.s.fromMs);
  return (
    <div class="timeline" id="service-timeline">
      {rows.map((r) => (
        <Fragment key={r.key}>
          <span>
            {r.label ?? r.key}{' '}
            <span class="muted">{t('dash.startsStops', { starts: r.starts ?? 0, stops: r.stops ?? 0 })}</span>
          </span>
          <div class="track" role="img" aria-label={r.label ?? r.key}>
            {(r.segments ?? []).map((seg, i) => (
              <span
                key={i}
                class={`seg ${seg.state}`}
                title={`${formatDateTime(seg.fromMs)} – ${formatDateTime(seg.toMs)}: ${t(`dash.seg.${seg.state}` as TextKey)}`}
                style={{ left: `${((seg.fromMs - p.s.fromMs) / span) * 100}%`, width: `${Math.max(0.2, ((seg.toMs - seg.fromMs) / span) * 100)}%` }}
              />
            ))}
          </div>
        </Fragment>
      ))}
      <span />
      <span class="muted">
        {formatDateTime(p.s.fromMs)} – {formatDateTime(p.s.toMs)}
      </span>
    </div>
  );
}

function LossChart(p: { id: string; l: sys.LinkLoss }): JSX.Element {
  const buckets = p.l.buckets ?? [];
  const x = useMemo(() => buckets.map((b) => b.fromMs), [p.l]);
  const series = useMemo(
    () => [
      { label: t('dash.losses'), values: buckets.map((b) => b.count), color: '#b3261e', bars: true },
      { label: t('dash.longestOffline'), values: buckets.map((b) => (b.maxOfflineSec ?? 0) / 60), color: '#5d6675', format: (v: number) => formatDuration(v * 60_000) },
    ],
    [p.l],
  );
  const total = buckets.reduce((s, b) => s + b.count, 0);
  return (
    <div>
      <p class="muted">{t('dash.lossSummary', { n: total, devices: p.l.objects ?? p.l.devices ?? 0 })}</p>
      {buckets.length ? <Chart id={p.id} label={t('dash.linkLoss')} x={x} series={series} height={150} /> : null}
    </div>
  );
}

// ---- Passes and denials

function PassesPanel(): JSX.Element {
  const passes = useResource((signal, background) => sys.passesExpiring({ signal, background, query: { days: '7' } }), [], { pollMs: 10 * MINUTE });
  return (
    <Section title={t('dash.passes')} id="passes-expiring">
      <Loaded r={passes}>
        {(x) => (
          <>
            <p>{t('dash.passesTotal', { n: x.total, days: x.days })}</p>
            {x.items?.length ? (
              <ul class="plain">
                {x.items.map((i) => (
                  <li key={i.passId}>
                    {i.personName ?? t('format.none')} — {formatDate(i.validUntilMs)} <span class="muted">({t('dash.daysLeft', { n: i.daysLeft ?? 0 })})</span>
                  </li>
                ))}
              </ul>
            ) : null}
          </>
        )}
      </Loaded>
    </Section>
  );
}

function DenialsPanel(): JSX.Element {
  const denials = useResource((signal, background) => sys.accessDenials({ signal, background, query: { period: '24h' } }), [], { pollMs: 5 * MINUTE });
  const mayJournal = can([JOURNAL_RIGHT, 'access.config.read']);
  const recent = useResource(
    (signal, background) =>
      journal.queryEvents({
        signal,
        background,
        query: { result: ['denied'], limit: 5, ...(can(JOURNAL_RIGHT) ? {} : { scope: ['access'] }) },
      }),
    [],
    { pollMs: MINUTE, enabled: mayJournal },
  );
  return (
    <Section title={t('dash.denials')} id="denials">
      <Loaded r={denials}>
        {(d) => (
          <>
            <p>{t('dash.denialsTotal', { n: d.total, unknown: d.unknownCards ?? 0 })}</p>
            {d.persons?.length ? (
              <ul class="plain">
                {d.persons.map((x) => (
                  <li key={x.personId}>
                    {x.personName ?? t('format.none')} — {formatNumber(x.count ?? 0)}
                  </li>
                ))}
              </ul>
            ) : null}
          </>
        )}
      </Loaded>
      {mayJournal ? (
        <>
          <h3>{t('dash.recentDenials')}</h3>
          <Loaded r={recent}>{(page) => <EventList id="recent-denials" events={page.items} />}</Loaded>
        </>
      ) : null}
    </Section>
  );
}
