// Maintenance of a line: the bus scan (its progress and every device it finds, live), the baud
// repair of devices set to another speed, a device's move to another address, and the settings
// and I/O map of the readers that have them. Each long operation runs as a job, so it goes on on
// other pages; its outcome is shown as the OSDP service reported it.
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import * as eq from '../../core/endpoints/equipment';
import * as hw from '../../core/endpoints/hw';
import * as maint from '../../core/endpoints/maintenance';
import { t, tOr } from '../../core/i18n';
import { useLiveState } from '../../core/live';
import { setQuery, type PageProps } from '../../core/router';
import { can } from '../../core/session';
import { checkAll } from '../../core/checks';
import { Outcome, useAction } from '../../ui/action';
import { ColumnHeads, Confirm, Loaded, Note, PageHead, Section } from '../../ui/common';
import { useResource } from '../../ui/resource';
import { LineLink, useHwChanges, ValueList } from '../equipment/shared';
import { fixBauds, fixBaudOutcome, scanOutcome, scans, startAddressChange, startFixBaud, startScan } from './operations';
import { JobButtons, JobOutcomes, type LinesModel, loadLines, MaintenanceTabs, Progress } from './shared';

export default function Maintenance(p: PageProps): JSX.Element {
  useLiveState();
  const model = useResource((signal) => loadLines(signal), []);
  useHwChanges(model.reload);
  return (
    <div class="page" id="page-maintenance">
      <PageHead title={t('nav.lineMaintenance')}>
        <button type="button" onClick={model.reload}>
          {t('common.refresh')}
        </button>
      </PageHead>
      <MaintenanceTabs />
      <Loaded r={model}>
        {(m) => {
          if (m.lines.length === 0) return <p class="muted">{t('eq.noLines')}</p>;
          const wanted = Number(p.query.get('line') ?? '');
          const line = m.lines.find((l) => l.lineNo === wanted) ?? m.lines[0]!;
          return (
            <>
              <div class="inline" id="maint-line">
                <label>
                  {t('eq.line')}{' '}
                  <select id="maint-line-select" value={String(line.lineNo)} onChange={(e) => setQuery({ line: (e.target as HTMLSelectElement).value })}>
                    {m.lines.map((l) => (
                      <option key={l.lineNo} value={String(l.lineNo)}>
                        {hw.lineLabel(l.lineNo)} · {l.port || t('eq.noPort')}
                      </option>
                    ))}
                  </select>
                </label>{' '}
                <LineLink lineNo={line.lineNo} enabled={line.enabled} />
              </div>
              {!line.enabled ? <Note kind="warn">{t('maint.lineDisabled')}</Note> : null}
              <Scan key={`s${line.lineNo}`} m={m} line={line} />
              <FixBaud key={`f${line.lineNo}`} m={m} line={line} />
              <AddressChange key={`a${line.lineNo}`} m={m} line={line} />
              <ReaderOps key={`r${line.lineNo}`} m={m} line={line} />
              <Section title={t('maint.outcomes')} id="maint-outcomes">
                <JobOutcomes kinds={['maint.scan', 'maint.fixBaud', 'maint.address']} id="maint-jobs" />
              </Section>
            </>
          );
        }}
      </Loaded>
    </div>
  );
}

/** The baud rates to try, as checkboxes. */
function Probes(p: { value: number[]; onChange: (v: number[]) => void; id: string }): JSX.Element {
  return (
    <fieldset class="inline" id={p.id}>
      <legend>{t('maint.probes')}</legend>
      {eq.BAUD_RATES.map((b) => (
        <label key={b}>
          <input type="checkbox" value={b} checked={p.value.includes(b)} onChange={(e) => p.onChange((e.target as HTMLInputElement).checked ? [...p.value, b] : p.value.filter((x) => x !== b))} /> {b}
        </label>
      ))}
    </fieldset>
  );
}

function Scan(p: { m: LinesModel; line: eq.LineRecord }): JSX.Element {
  const lineNo = p.line.lineNo;
  const [mode, setMode] = useState<'free_scan' | 'dalv'>('free_scan');
  const [range, setRange] = useState({ addrStart: '0', addrEnd: '125', assignStart: '2' });
  const [probes, setProbes] = useState<number[]>(maint.DEFAULT_PROBES);
  const [asking, setAsking] = useState(false);
  const action = useAction();
  const s = scans.value.get(lineNo);
  const running = s?.phase === 'requested' || s?.phase === 'running';
  const errors = checkAll(range, maint.SCAN_RULES);
  const rangeError = mode === 'free_scan' && !errors.addrStart && !errors.addrEnd && Number(range.addrStart) > Number(range.addrEnd) ? t('maint.rangeOrder') : undefined;
  const start = () => {
    setAsking(false);
    const body: maint.DiscoverBody = { mode, probeBaudrates: [...probes].sort((a, b) => maint.DEFAULT_PROBES.indexOf(a) - maint.DEFAULT_PROBES.indexOf(b)) };
    if (mode === 'free_scan') Object.assign(body, { addrStart: Number(range.addrStart), addrEnd: Number(range.addrEnd) });
    else body.assignStart = Number(range.assignStart);
    void startScan(p.m.serial, lineNo, body);
  };
  const cancel = () =>
    action.run(async () => {
      await maint.discoverLine({ params: { controllerSerial: p.m.serial, lineNo }, body: { mode: 'cancel' } });
      return t('maint.cancelSent');
    });
  const field = (name: keyof typeof range, label: string) => (
    <div class={`field${errors[name] ? ' invalid' : ''}`} data-field={name}>
      <label for={`scan-${name}`}>{label}</label>
      <input id={`scan-${name}`} type="number" value={range[name]} onInput={(e) => setRange({ ...range, [name]: (e.target as HTMLInputElement).value })} />
      {errors[name] ? <small class="field-error">{errors[name]}</small> : null}
    </div>
  );
  const pr = s?.progress;
  return (
    <Section title={t('maint.scan')} id="scan">
      <p class="muted">{t('maint.scanHint')}</p>
      {can(eq.RIGHTS.add) ? (
        <div class="form">
          <div class="field">
            <label for="scan-mode">{t('maint.scanMode')}</label>
            <select id="scan-mode" value={mode} onChange={(e) => setMode((e.target as HTMLSelectElement).value as 'free_scan' | 'dalv')}>
              <option value="free_scan">{t('maint.modeFree')}</option>
              <option value="dalv">{t('maint.modeDalv')}</option>
            </select>
          </div>
          {mode === 'free_scan' ? (
            <>
              {field('addrStart', t('maint.addrStart'))}
              {field('addrEnd', t('maint.addrEnd'))}
            </>
          ) : (
            field('assignStart', t('maint.assignStart'))
          )}
          <Probes value={probes} onChange={setProbes} id="scan-probes" />
          {rangeError ? <p class="error">{rangeError}</p> : null}
          <JobButtons id="scan" label={t('maint.scanStart')} disabled={probes.length === 0 || Object.values(errors).some(Boolean) || !!rangeError} running={running} onStart={() => setAsking(true)} cancel={action} onCancel={() => void cancel()} />
        </div>
      ) : null}
      {s ? (
        <div id="scan-state" data-phase={s.phase}>
          {running ? (
            <Progress
              id="scan-progress"
              value={pr?.checked}
              max={pr?.total}
              text={
                pr
                  ? t('maint.scanAt', {
                      phase: tOr(`maint.scanPhase.${pr.phase}`, pr.phase),
                      baud: pr.baudrate ?? '',
                      bi: pr.baudIndex ?? 0,
                      bn: pr.baudTotal ?? 0,
                      addr: pr.addr ?? '',
                      checked: pr.checked ?? 0,
                      total: pr.total ?? 0,
                      found: s.found.length,
                    })
                  : t('maint.requested')
              }
            />
          ) : (
            <p class={s.phase === 'done' ? 'ok-text' : 'error'} data-outcome-text>
              {scanOutcome(s)}
            </p>
          )}
          <FoundDevices s={s.found} />
        </div>
      ) : null}
      <Confirm open={asking} title={t('confirm.title')} onCancel={() => setAsking(false)} onConfirm={start}>
        <p>{t('maint.askScan', { line: lineNo })}</p>
      </Confirm>
    </Section>
  );
}

function FoundDevices(p: { s: import('./operations').DetectedDevice[] }): JSX.Element | null {
  if (p.s.length === 0) return null;
  return (
    <table class="data compact" id="scan-found">
      <caption>{t('maint.found', { n: p.s.length })}</caption>
      <ColumnHeads cols={[['eq.addr', 'num'], ['eq.baud', 'num'], 'maint.via', ['eq.serial', 'num'], 'eq.vendor', 'eq.model', 'eq.fw']} />
      <tbody>
        {p.s.map((d) => (
          <tr key={d.osdpAddr} data-found={d.osdpAddr}>
            <td class="num">{d.osdpAddr}</td>
            <td class="num">{d.baudrate ?? t('format.none')}</td>
            <td>{d.discoveryVia ?? t('format.none')}</td>
            <td class="num">{d.serialNumber ?? d.passport?.serialNumber ?? t('format.none')}</td>
            <td>{d.passport?.vendorCode !== undefined ? eq.vendorHex(d.passport.vendorCode) : t('format.none')}</td>
            <td>{d.passport?.model ?? t('format.none')}</td>
            <td>{eq.fwVersionText(d.passport?.fwVersion) || t('format.none')}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function FixBaud(p: { m: LinesModel; line: eq.LineRecord }): JSX.Element {
  const lineNo = p.line.lineNo;
  const [probes, setProbes] = useState<number[]>(eq.BAUD_RATES.filter((b) => b !== p.line.baudrate));
  const [asking, setAsking] = useState(false);
  const action = useAction();
  const s = fixBauds.value.get(lineNo);
  const running = s?.phase === 'requested' || s?.phase === 'running';
  const instance = p.m.instanceOf.get(lineNo);
  const start = () => {
    setAsking(false);
    void startFixBaud(p.m.serial, lineNo, instance ?? lineNo, probes);
  };
  const cancel = () =>
    action.run(async () => {
      await maint.fixBaud({ params: { controllerSerial: p.m.serial, lineNo }, body: { instanceLineNo: instance ?? lineNo, mode: 'cancel' } });
      return t('maint.cancelSent');
    });
  const step = s?.step;
  return (
    <Section title={t('maint.fixBaud')} id="fix-baud">
      <p class="muted">{t('maint.fixHint', { baud: p.line.baudrate ?? 0 })}</p>
      {p.line.supportsBaudrate === false ? <Note kind="warn">{t('maint.noBaudControl')}</Note> : null}
      {instance === undefined ? <Note kind="warn">{t('maint.noInstance')}</Note> : null}
      {can(eq.RIGHTS.full) ? (
        <div class="form">
          <Probes value={probes} onChange={setProbes} id="fix-probes" />
          <JobButtons id="fix" label={t('maint.fixStart')} disabled={probes.length === 0} running={running} onStart={() => setAsking(true)} cancel={action} onCancel={() => void cancel()} />
        </div>
      ) : null}
      {s ? (
        <div id="fix-state" data-phase={s.phase}>
          {running ? (
            <Progress
              value={typeof step?.probeIndex === 'number' ? step.probeIndex : undefined}
              max={typeof step?.probeTotal === 'number' ? step.probeTotal : undefined}
              text={step ? fixStepText(step) : t('maint.requested')}
            />
          ) : (
            <p class={s.phase === 'done' ? 'ok-text' : 'error'} data-outcome-text>
              {fixBaudOutcome(s)}
            </p>
          )}
          {s.failures?.length ? (
            <ul class="plain">
              {s.failures.map((f, i) => (
                <li key={i} class="error">
                  {t('maint.fixFailure', { device: f.deviceId ?? '', addr: f.osdpAddr ?? '', phase: tOr(`maint.fixPhase.${f.phase ?? ''}`, f.phase ?? ''), error: f.error ?? '' })}
                </li>
              ))}
            </ul>
          ) : null}
        </div>
      ) : null}
      <Confirm open={asking} title={t('confirm.title')} onCancel={() => setAsking(false)} onConfirm={start}>
        <p>{t('maint.askFix', { line: lineNo, baud: p.line.baudrate ?? 0 })}</p>
      </Confirm>
    </Section>
  );
}

function AddressChange(p: { m: LinesModel; line: eq.LineRecord }): JSX.Element | null {
  const devices = p.m.devices.filter((d) => d.lineNo === p.line.lineNo && d.state !== 'new');
  const [deviceId, setDeviceId] = useState(String(devices[0]?.deviceId ?? ''));
  const [addr, setAddr] = useState('');
  const [asking, setAsking] = useState(false);
  if (!can(eq.RIGHTS.add)) return null;
  const d = devices.find((x) => String(x.deviceId) === deviceId);
  const taken = p.m.devices.find((x) => x.lineNo === p.line.lineNo && String(x.osdpAddr) === addr.trim() && x.deviceId !== d?.deviceId);
  const err = checkAll({ addr }, { addr: maint.ADDRESS_RULE }).addr ?? (taken ? t('eq.addrTaken', { device: hw.deviceLabel(taken) }) : d && String(d.osdpAddr) === addr.trim() ? t('maint.sameAddr') : undefined);
  const start = () => {
    setAsking(false);
    if (d) void startAddressChange(d.deviceId, hw.deviceLabel(d), p.line.lineNo, Number(addr));
  };
  return (
    <Section title={t('maint.address')} id="address">
      <p class="muted">{t('maint.addressHint')}</p>
      {devices.length === 0 ? (
        <p class="muted">{t('eq.noDevices')}</p>
      ) : (
        <div class="form inline">
          <div class="field">
            <label for="addr-device">{t('maint.device')}</label>
            <select id="addr-device" value={deviceId} onChange={(e) => setDeviceId((e.target as HTMLSelectElement).value)}>
              {devices.map((x) => (
                <option key={x.deviceId} value={String(x.deviceId)}>
                  {hw.deviceLabel(x)}
                </option>
              ))}
            </select>
          </div>
          <div class={`field${addr && err ? ' invalid' : ''}`} data-field="addr">
            <label for="addr-new">{t('maint.newAddr')}</label>
            <input id="addr-new" type="number" min={0} max={63} value={addr} onInput={(e) => setAddr((e.target as HTMLInputElement).value)} />
            {addr && err ? <small class="field-error">{err}</small> : null}
          </div>
          <div class="buttons">
            <button type="button" class="primary" id="addr-start" disabled={!d || !!err} onClick={() => setAsking(true)}>
              {t('maint.addressStart')}
            </button>
          </div>
        </div>
      )}
      <Confirm open={asking} title={t('confirm.title')} onCancel={() => setAsking(false)} onConfirm={start}>
        <p>{d ? t('maint.askAddress', { device: hw.deviceLabel(d), addr }) : ''}</p>
      </Confirm>
    </Section>
  );
}

/** The settings and the I/O map of the line's DALV readers. */
function ReaderOps(p: { m: LinesModel; line: eq.LineRecord }): JSX.Element | null {
  const readers = p.m.devices.filter((d) => d.lineNo === p.line.lineNo && d.pidVendorCode === maint.DALV_VENDOR && d.state !== 'new');
  const [deviceId, setDeviceId] = useState(String(readers[0]?.deviceId ?? ''));
  const [data, setData] = useState<{ kind: 'settings' | 'io'; value: Record<string, unknown> | null } | null>(null);
  const [settings, setSettings] = useState('');
  const [masks, setMasks] = useState({ inputsMask: '', outputsMask: '' });
  const action = useAction();
  const d = readers.find((x) => String(x.deviceId) === deviceId);
  const params = { deviceId: Number(deviceId) };
  const read = (kind: 'settings' | 'io') =>
    action.run(async () => {
      const r = kind === 'settings' ? await maint.readReaderSettings({ params }) : await maint.readIoMap({ params });
      setData({ kind, value: r.data ?? null });
      if (kind === 'io') {
        const io = ((r.data?.ioMapping ?? r.data) ?? {}) as { inputsMask?: number; outputsMask?: number };
        setMasks({ inputsMask: String(io.inputsMask ?? ''), outputsMask: String(io.outputsMask ?? '') });
      }
      return t('maint.readDone');
    });
  const maskErrors = checkAll(masks, { inputsMask: maint.MASK_RULE, outputsMask: maint.MASK_RULE });
  const writeIo = () =>
    action.run(async () => {
      const r = await maint.writeIoMap({ params, body: { inputsMask: Number(masks.inputsMask), outputsMask: Number(masks.outputsMask) } });
      setData({ kind: 'io', value: r.data ?? null });
      return t('maint.written');
    });
  const applySettings = () =>
    action.run(async () => {
      let parsed: unknown;
      try {
        parsed = JSON.parse(settings);
      } catch {
        throw new Error(t('devtpl.settingsJson'));
      }
      const r = await maint.applyReaderSettings({ params, body: { settings: parsed as Record<string, unknown> } });
      setData({ kind: 'settings', value: r.data ?? null });
      return t('maint.written');
    });
  return (
    <Section title={t('maint.readerOps')} id="reader-ops">
      {readers.length === 0 ? (
        <p class="muted">{t('maint.noReaders')}</p>
      ) : (
        <>
          <div class="inline">
            <label>
              {t('maint.device')}{' '}
              <select id="reader-device" value={deviceId} onChange={(e) => (setDeviceId((e.target as HTMLSelectElement).value), setData(null))}>
                {readers.map((x) => (
                  <option key={x.deviceId} value={String(x.deviceId)}>
                    {hw.deviceLabel(x)}
                  </option>
                ))}
              </select>
            </label>
            <button type="button" id="reader-read" disabled={!d || action.busy} onClick={() => void read('settings')}>
              {t('maint.readSettings')}
            </button>
            <button type="button" id="io-read" disabled={!d || action.busy} onClick={() => void read('io')}>
              {t('maint.readIo')}
            </button>
            <Outcome note={action.note} />
          </div>
          {data ? (
            <div id="reader-data">
              <h3>{t(data.kind === 'settings' ? 'maint.settingsRead' : 'maint.ioRead')}</h3>
              <ValueList value={data.value ?? {}} />
            </div>
          ) : null}
          {can(eq.RIGHTS.add) ? (
            <div class="grid">
              <div class="form">
                <h3>{t('maint.ioWrite')}</h3>
                {(['inputsMask', 'outputsMask'] as const).map((k) => {
                  // An empty field is not yet an error; the button waits for both.
                  const err = masks[k] ? maskErrors[k] : undefined;
                  return (
                    <div key={k} class={`field${err ? ' invalid' : ''}`} data-field={k}>
                      <label for={`io-${k}`}>{t(`maint.${k}`)}</label>
                      <input id={`io-${k}`} type="number" value={masks[k]} onInput={(e) => setMasks({ ...masks, [k]: (e.target as HTMLInputElement).value })} />
                      {err ? <small class="field-error">{err}</small> : null}
                    </div>
                  );
                })}
                <div class="buttons">
                  <button type="button" id="io-write" disabled={!d || action.busy || Object.values(maskErrors).some(Boolean)} onClick={() => void writeIo()}>
                    {t('maint.write')}
                  </button>
                </div>
              </div>
              <div class="form">
                <h3>{t('maint.settingsWrite')}</h3>
                <div class="field">
                  <label for="reader-settings">{t('devtpl.settings')}</label>
                  <textarea class="code" id="reader-settings" rows={8} spellcheck={false} value={settings} onInput={(e) => setSettings((e.target as HTMLTextAreaElement).value)} />
                  <small class="hint">{t('maint.settingsHint')}</small>
                </div>
                <div class="buttons">
                  <button type="button" id="reader-apply" disabled={!d || action.busy || !settings.trim()} onClick={() => void applySettings()}>
                    {t('maint.write')}
                  </button>
                </div>
              </div>
            </div>
          ) : null}
        </>
      )}
    </Section>
  );
}

/** A baud repair's step in words: its phase, then the speed and the device it is at, when known. */
export function fixStepText(step: { phase?: unknown; probeBaud?: unknown; deviceId?: unknown }): string {
  const known = (v: unknown) => v !== undefined && v !== null && String(v).trim() !== '';
  const parts = [tOr(`maint.fixPhase.${String(step.phase)}`, t('maint.fixPhase.unknown'))];
  if (known(step.probeBaud)) parts.push(t('maint.fixAtBaud', { baud: String(step.probeBaud) }));
  if (known(step.deviceId)) parts.push(t('maint.fixAtDevice', { device: String(step.deviceId) }));
  return parts.join(', ');
}
