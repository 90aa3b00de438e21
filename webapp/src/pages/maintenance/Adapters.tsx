// Serial-to-Ethernet line adapters: the host's networks, a scan for adapters, a read-only check of
// one adapter and its planned address, and the adoption of one or of several at once (a static
// address and a TCP server port each). Every step shows the discovery service's own result, and an
// adopted adapter the address and port it answers at afterwards, from which a line is made.
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { checkAll } from '../../core/checks';
import * as eq from '../../core/endpoints/equipment';
import * as maint from '../../core/endpoints/maintenance';
import { describeError } from '../../core/errors';
import { serverText, t } from '../../core/i18n';
import { href, type PageProps } from '../../core/router';
import { can } from '../../core/session';
import { Badge, ColumnHeads, Loaded, PageHead, Section } from '../../ui/common';
import { useResource } from '../../ui/resource';
import { MaintenanceTabs } from './shared';

/** What one step gave, for one adapter or the scan: the service's status, words and the adapter after it. */
interface StepResult {
  step: 'scan' | 'check' | 'adopt' | 'batch';
  ok: boolean;
  status?: string;
  text: string;
  answersAt?: string;
}

/** A result of the discovery service in the operator's words. */
export function stepResult(step: StepResult['step'], r: { status?: string; message?: string; error?: string; candidate?: maint.Candidate }): StepResult {
  const ok = r.status === 'completed' || r.status === 'ok';
  const c = r.candidate;
  const answersAt = c?.ip ? (c.tcpPort ? `${c.ip}:${c.tcpPort}` : c.ip) : undefined;
  return { step, ok, status: r.status, text: [r.message, r.error].filter((x): x is string => !!x).map(serverText).join(' — ') || (r.status ?? ''), answersAt };
}

interface Row {
  c: maint.Candidate;
  staticIp: string;
  tcpPort: string;
}

interface Common {
  mode: 'static' | 'auto';
  mask: string;
  gateway: string;
  baudRate: string;
}

export default function Adapters(_p: PageProps): JSX.Element {
  const networks = useResource((signal) => maint.listNetworks({ signal }), []);
  const [iface, setIface] = useState('');
  const [scan, setScan] = useState({ timeoutMs: '3000', broadcast: '', port: '' });
  const [rows, setRows] = useState<Row[]>([]);
  const [picked, setPicked] = useState<Set<string>>(new Set());
  const [results, setResults] = useState<Record<string, StepResult[]>>({});
  const [scanResult, setScanResult] = useState<StepResult | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [common, setCommon] = useState<Common>({ mode: 'static', mask: '255.255.255.0', gateway: '', baudRate: '' });
  const mayAdopt = can(eq.RIGHTS.full);
  const key = (c: maint.Candidate) => c.mac || c.ip || '';
  const net = (networks.data?.networks ?? []).find((n) => (n.interfaceNames ?? []).includes(iface));

  const run = async (id: string, step: StepResult['step'], fn: () => Promise<maint.DiscoverResult>, after?: (r: maint.DiscoverResult) => void) => {
    setBusy(id);
    try {
      const r = await fn();
      after?.(r);
      return stepResult(step, r);
    } catch (e) {
      return { step, ok: false, text: describeError(e) };
    } finally {
      setBusy(null);
    }
  };

  const doScan = async () => {
    const params: Record<string, unknown> = {};
    const broadcast = scan.broadcast.trim() || net?.broadcast;
    if (broadcast) params.broadcast = broadcast;
    if (scan.port.trim()) params.port = Number(scan.port);
    const r = await run('scan', 'scan', () => maint.scanAdapters({ body: { timeoutMs: Number(scan.timeoutMs) || 0, ...(iface ? { networkInterface: iface } : {}), params } }), (res) => {
      setRows((res.candidates ?? []).map((c) => ({ c, staticIp: c.ip ?? '', tcpPort: String(c.tcpPort ?? '') })));
      setPicked(new Set());
      setResults({});
    });
    setScanResult(r);
  };

  const adoptItem = (row: Row): maint.AdoptItem => ({
    targetMac: row.c.mac,
    currentIp: row.c.ip,
    mode: common.mode,
    ...(common.mode === 'static' ? { staticIp: row.staticIp.trim(), mask: common.mask.trim(), gateway: common.gateway.trim() } : {}),
    ...(row.tcpPort.trim() ? { tcpPort: Number(row.tcpPort) } : {}),
    ...(common.baudRate.trim() ? { baudRate: Number(common.baudRate) } : {}),
  });
  const broadcastOf = () => scan.broadcast.trim() || net?.broadcast;

  const check = async (row: Row) => {
    const r = await run(key(row.c), 'check', () => maint.checkAdapter({ body: { targetMac: row.c.mac, currentIp: row.c.ip, staticIp: row.staticIp.trim(), ...(iface ? { networkInterface: iface } : {}) } }));
    setResults((x) => ({ ...x, [key(row.c)]: [...(x[key(row.c)] ?? []), r] }));
  };
  const adopt = async (row: Row) => {
    const b = broadcastOf();
    const r = await run(key(row.c), 'adopt', () => maint.adoptAdapter({ body: { ...adoptItem(row), ...(iface ? { networkInterface: iface } : {}), ...(b ? { broadcast: b } : {}) } }));
    setResults((x) => ({ ...x, [key(row.c)]: [...(x[key(row.c)] ?? []), r] }));
  };
  const adoptBatch = async () => {
    const chosen = rows.filter((r) => picked.has(key(r.c)));
    const b = broadcastOf();
    setBusy('batch');
    try {
      const res = await maint.adoptAdapters({ body: { items: chosen.map(adoptItem), ...(iface ? { networkInterface: iface } : {}), ...(b ? { broadcast: b } : {}) } });
      const items = (((res.details as { results?: unknown } | undefined)?.results ?? []) as { targetMac?: string; currentIp?: string; status?: string; message?: string; error?: string; candidate?: maint.Candidate }[]);
      setResults((x) => {
        const next = { ...x };
        chosen.forEach((row, i) => {
          const it = items.find((y) => (y.targetMac && y.targetMac === row.c.mac) || (y.currentIp && y.currentIp === row.c.ip)) ?? items[i];
          next[key(row.c)] = [...(next[key(row.c)] ?? []), stepResult('batch', it ?? res)];
        });
        return next;
      });
      setScanResult(stepResult('batch', res));
    } catch (e) {
      setScanResult({ step: 'batch', ok: false, text: describeError(e) });
    } finally {
      setBusy(null);
    }
  };

  const scanErrors = checkAll(scan, { timeoutMs: { integer: true, min: 100, max: 60000 }, port: { integer: true, min: 1, max: 65535 } });
  const commonErrors = checkAll({ mask: common.mask, gateway: common.gateway, baudRate: common.baudRate }, maint.ADOPT_RULES);
  const rowError = (row: Row) => checkAll({ staticIp: row.staticIp, tcpPort: row.tcpPort }, maint.ADOPT_RULES);
  const setRow = (i: number, patch: Partial<Row>) => setRows((rs) => rs.map((r, j) => (j === i ? { ...r, ...patch } : r)));

  return (
    <div class="page" id="page-adapters">
      <PageHead title={t('nav.adapters')} />
      <MaintenanceTabs />
      <Section title={t('adapters.networks')} id="adapter-networks">
        <Loaded r={networks}>
          {(n) =>
            (n.networks ?? []).length === 0 ? (
              <p class="muted">{t('adapters.noNetworks')}</p>
            ) : (
              <ul class="plain">
                {(n.networks ?? []).map((x) => (
                  <li key={x.network}>
                    {x.network} · {t('adapters.broadcast')} {x.broadcast} · {(x.interfaceNames ?? []).join(', ')} · {(x.localIps ?? []).join(', ')}
                  </li>
                ))}
              </ul>
            )
          }
        </Loaded>
      </Section>
      <Section title={t('adapters.scan')} id="adapter-scan">
        <div class="form inline">
          <div class="field">
            <label for="adapter-iface">{t('adapters.iface')}</label>
            <select id="adapter-iface" value={iface} onChange={(e) => setIface((e.target as HTMLSelectElement).value)}>
              <option value="">{t('common.any')}</option>
              {(networks.data?.networks ?? []).flatMap((x) => x.interfaceNames ?? []).map((name) => (
                <option key={name} value={name}>
                  {name}
                </option>
              ))}
            </select>
          </div>
          {(
            [
              ['timeoutMs', t('adapters.timeout')],
              ['broadcast', t('adapters.broadcast')],
              ['port', t('adapters.atPort')],
            ] as const
          ).map(([k, label]) => (
            <div key={k} class={`field${scanErrors[k] ? ' invalid' : ''}`} data-field={k}>
              <label for={`adapter-${k}`}>{label}</label>
              <input id={`adapter-${k}`} value={scan[k]} placeholder={k === 'broadcast' ? net?.broadcast ?? '' : ''} onInput={(e) => setScan({ ...scan, [k]: (e.target as HTMLInputElement).value })} />
              {k === 'broadcast' && !scan.broadcast.trim() ? (
                <small class="hint" id="adapter-broadcast-hint">
                  {t('adapters.broadcastEmpty', { address: net?.broadcast ?? '255.255.255.255' })}
                </small>
              ) : null}
              {scanErrors[k] ? <small class="field-error">{scanErrors[k]}</small> : null}
            </div>
          ))}
          <div class="buttons">
            <button type="button" class="primary" id="adapter-scan-start" disabled={busy !== null || Object.values(scanErrors).some(Boolean)} onClick={() => void doScan()}>
              {busy === 'scan' ? t('adapters.scanning') : t('adapters.scanStart')}
            </button>
          </div>
        </div>
        {scanResult ? (
          <p class={scanResult.ok ? 'ok-text' : 'error'} id="adapter-scan-result" data-outcome={scanResult.ok ? 'ok' : 'error'}>
            {t(`adapters.step.${scanResult.step}`)}: {scanResult.text}
          </p>
        ) : null}
      </Section>
      {rows.length ? (
        <Section title={t('adapters.found', { n: rows.length })} id="adapters">
          {mayAdopt ? (
            <div class="form inline" id="adopt-common">
              <div class="field">
                <label for="adopt-mode">{t('adapters.mode')}</label>
                <select id="adopt-mode" value={common.mode} onChange={(e) => setCommon({ ...common, mode: (e.target as HTMLSelectElement).value as Common['mode'] })}>
                  <option value="static">{t('adapters.modeStatic')}</option>
                  <option value="auto">{t('adapters.modeAuto')}</option>
                </select>
              </div>
              {(
                [
                  ['mask', t('adapters.mask')],
                  ['gateway', t('adapters.gateway')],
                  ['baudRate', t('adapters.baud')],
                ] as const
              ).map(([k, label]) => (
                <div key={k} class={`field${commonErrors[k] ? ' invalid' : ''}`} data-field={k}>
                  <label for={`adopt-${k}`}>{label}</label>
                  <input id={`adopt-${k}`} value={common[k]} onInput={(e) => setCommon({ ...common, [k]: (e.target as HTMLInputElement).value })} />
                  {commonErrors[k] ? <small class="field-error">{commonErrors[k]}</small> : null}
                </div>
              ))}
              <div class="buttons">
                <button type="button" id="adopt-batch" disabled={busy !== null || picked.size === 0 || Object.values(commonErrors).some(Boolean)} onClick={() => void adoptBatch()}>
                  {t('adapters.adoptBatch', { n: picked.size })}
                </button>
              </div>
            </div>
          ) : null}
          <table class="data">
            <ColumnHeads cols={['alarms.pick', 'adapters.ip', { text: 'MAC' }, 'eq.serial', 'eq.model', 'adapters.reachable', 'adapters.newIp', 'adapters.tcpPort', 'eq.actions', 'adapters.result']} />
            <tbody>
              {rows.map((row, i) => {
                const k = key(row.c);
                const errs = rowError(row);
                const res = results[k] ?? [];
                const last = res[res.length - 1];
                return (
                  <tr key={k} data-adapter={row.c.mac ?? row.c.ip}>
                    <td>
                      <input
                        type="checkbox"
                        aria-label={k}
                        checked={picked.has(k)}
                        onChange={() => {
                          const s = new Set(picked);
                          if (s.has(k)) s.delete(k);
                          else s.add(k);
                          setPicked(s);
                        }}
                      />
                    </td>
                    <td>{row.c.ip ?? t('format.none')}</td>
                    <td>
                      <code>{row.c.mac ?? ''}</code>
                    </td>
                    <td>{row.c.serialNumber ?? t('format.none')}</td>
                    <td>{row.c.model ?? t('format.none')}</td>
                    <td>{row.c.reachable === undefined ? t('format.none') : <Badge tone={row.c.reachable ? 'ok' : 'bad'}>{row.c.reachable ? t('format.yes') : t('format.no')}</Badge>}</td>
                    <td class={errs.staticIp ? 'invalid' : undefined}>
                      <input aria-label={t('adapters.newIp')} value={row.staticIp} onInput={(e) => setRow(i, { staticIp: (e.target as HTMLInputElement).value })} />
                      {errs.staticIp ? <small class="field-error">{errs.staticIp}</small> : null}
                    </td>
                    <td class={errs.tcpPort ? 'invalid' : undefined}>
                      <input aria-label={t('adapters.tcpPort')} value={row.tcpPort} size={6} onInput={(e) => setRow(i, { tcpPort: (e.target as HTMLInputElement).value })} />
                      {errs.tcpPort ? <small class="field-error">{errs.tcpPort}</small> : null}
                    </td>
                    <td>
                      <button type="button" class="link" data-action="check" disabled={busy !== null} onClick={() => void check(row)}>
                        {t('adapters.check')}
                      </button>
                      {mayAdopt ? (
                        <button type="button" class="link" data-action="adopt" disabled={busy !== null || Object.values(errs).some(Boolean) || Object.values(commonErrors).some(Boolean)} onClick={() => void adopt(row)}>
                          {t('adapters.adopt')}
                        </button>
                      ) : null}
                    </td>
                    <td data-result={last ? (last.ok ? 'ok' : 'error') : ''}>
                      {busy === k ? t('adapters.waiting') : null}
                      {res.map((x, j) => (
                        <div key={j} data-step={x.step}>
                          <Badge tone={x.ok ? 'ok' : 'bad'}>{t(`adapters.step.${x.step}`)}</Badge> {x.text}
                          {x.answersAt ? (
                            <div data-answers-at={x.answersAt}>
                              {t('adapters.answersAt', { at: x.answersAt })} <a href={href('equipment', {}, { newLine: `tcp://${x.answersAt}` })}>{t('adapters.makeLine')}</a>
                            </div>
                          ) : null}
                        </div>
                      ))}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </Section>
      ) : null}
    </div>
  );
}
