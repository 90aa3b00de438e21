// Lines and devices: the lines of the controller with their port, type, speed and live link
// state (a line the back end refuses, for its port rules or any other, shows the server's own
// words beside the field), the devices of every line with their record state and live link,
// the devices a bus scan found waiting to be taken in, and the forms that add a line and a device
// with its component slots.
import type { JSX } from 'preact';
import { useMemo, useState } from 'preact/hooks';
import { ApiError, isApiError } from '../../core/api';
import * as eq from '../../core/endpoints/equipment';
import * as hw from '../../core/endpoints/hw';
import { t } from '../../core/i18n';
import { useLiveState } from '../../core/live';
import { href, navigate, setQuery, type PageProps } from '../../core/router';
import { can } from '../../core/session';
import { Outcome, useAction } from '../../ui/action';
import { ColumnHeads, Confirm, Loaded, Note, PageHead, Section } from '../../ui/common';
import { CancelButton, useConfirmed } from '../../ui/confirmed';
import { RowCommand } from '../../ui/EditorSection';
import { CheckField, Form, SelectField, TextField, useForm } from '../../ui/Form';
import { useResource } from '../../ui/resource';
import { controllerSerial, DeviceLink, EquipmentTabs, LineLink, recordState, useHwChanges } from './shared';

interface Model {
  serial: string;
  lines: eq.LineRecord[];
  devices: eq.DeviceRecord[];
  ports: string[];
}

async function loadModel(signal: AbortSignal): Promise<Model> {
  const [serial, lines, devices, ports] = await Promise.all([
    controllerSerial(),
    eq.listLineRecords({ signal }),
    eq.listDeviceRecords({ signal }),
    eq.listPorts({ signal }).catch(() => [] as string[]),
  ]);
  return {
    serial,
    lines: (lines ?? []).sort((a, b) => a.lineNo - b.lineNo),
    devices: (devices ?? []).sort((a, b) => a.lineNo - b.lineNo || a.osdpAddr - b.osdpAddr),
    ports: ports ?? [],
  };
}

export default function Equipment(p: PageProps): JSX.Element {
  useLiveState();
  const model = useResource((signal) => loadModel(signal), []);
  useHwChanges(model.reload);
  // A line for an adopted adapter comes with its address ("tcp://host:port").
  const newLine = p.query.get('newLine') ?? '';
  const [adding, setAdding] = useState<'line' | 'device' | null>(newLine ? 'line' : null);
  return (
    <div class="page" id="page-equipment">
      <PageHead title={t('nav.linesDevices')}>
        {can(eq.RIGHTS.add) ? (
          <>
            <button type="button" id="line-new" onClick={() => setAdding(adding === 'line' ? null : 'line')}>
              {t('eq.addLine')}
            </button>
            <button type="button" id="device-new" onClick={() => setAdding(adding === 'device' ? null : 'device')}>
              {t('eq.addDevice')}
            </button>
          </>
        ) : null}
        <button type="button" onClick={model.reload}>
          {t('common.refresh')}
        </button>
      </PageHead>
      <EquipmentTabs />
      <Loaded r={model}>
        {(m) => (
          <>
            {adding === 'line' ? (
              <LineForm
                m={m}
                port={newLine}
                onDone={() => (setAdding(null), newLine && setQuery({ newLine: null }), model.reload())}
                onCancel={() => (setAdding(null), newLine && setQuery({ newLine: null }))}
              />
            ) : null}
            {adding === 'device' ? <DeviceForm m={m} onDone={(id) => (setAdding(null), navigate(href('equipment.device', { deviceId: id })))} onCancel={() => setAdding(null)} /> : null}
            <Lines m={m} reload={model.reload} />
            <Detected m={m} reload={model.reload} />
            <Devices m={m} />
          </>
        )}
      </Loaded>
    </div>
  );
}

function Lines(p: { m: Model; reload: () => void }): JSX.Element {
  const [editing, setEditing] = useState<number | null>(null);
  const removal = useConfirmed<eq.LineRecord>({
    question: (l) => t('eq.askDeleteLine', { n: l.lineNo, devices: p.m.devices.filter((d) => d.lineNo === l.lineNo).length }),
    run: async (l) => {
      await eq.deleteLine({ params: { controllerSerial: p.m.serial, lineNo: l.lineNo } });
      p.reload();
      return t('eq.lineDeleted', { n: l.lineNo });
    },
  });
  return (
    <Section title={t('eq.lines')} id="lines">
      <Outcome note={removal.note} block />
      {p.m.lines.length === 0 ? (
        <p class="muted">{t('eq.noLines')}</p>
      ) : (
        <table class="data">
          <ColumnHeads cols={['eq.lineNo', 'eq.lineType', 'eq.port', ['eq.baud', 'num'], 'eq.mode', 'eq.link', ['eq.devicesCount', 'num'], 'eq.actions']} />
          <tbody>
            {p.m.lines.map((l) => [
              <tr key={`l${l.lineNo}`} data-line={l.lineNo}>
                <td>{l.lineNo}</td>
                <td>{l.lineType ?? t('format.none')}</td>
                <td>
                  <code>{l.port || t('eq.noPort')}</code>
                </td>
                <td class="num">{l.supportsBaudrate === false && !l.baudrate ? t('format.none') : l.baudrate}</td>
                <td>{t(l.mode === 'reserved' ? 'eq.modeReserved' : 'eq.modeNormal')}</td>
                <td>
                  <LineLink lineNo={l.lineNo} enabled={l.enabled} />
                </td>
                <td class="num">{p.m.devices.filter((d) => d.lineNo === l.lineNo).length}</td>
                <td>
                  {can(eq.RIGHTS.full) ? (
                    <>
                      <button type="button" class="link" data-action="edit" onClick={() => setEditing(editing === l.lineNo ? null : l.lineNo)}>
                        {t('eq.edit')}
                      </button>{' '}
                      <button type="button" class="link" data-action="delete" onClick={() => removal.ask(l)}>
                        {t('eq.delete')}
                      </button>
                    </>
                  ) : null}
                </td>
              </tr>,
              editing === l.lineNo ? (
                <tr key={`e${l.lineNo}`}>
                  <td colSpan={8}>
                    <LineForm m={p.m} line={l} onDone={() => (setEditing(null), p.reload())} onCancel={() => setEditing(null)} />
                  </td>
                </tr>
              ) : null,
            ])}
          </tbody>
        </table>
      )}
      {removal.dialog}
    </Section>
  );
}

interface LineValues extends Record<string, unknown> {
  lineNo: string;
  lineType: string;
  port: string;
  baudrate: string;
  enabled: boolean;
  mode: string;
  readTimeoutMs: string;
}

/** The code a refusal about the port gets, so that the form shows it beside the port. */
const PORT_REFUSED = 'line_port';

function LineForm(p: { m: Model; line?: eq.LineRecord; port?: string; onDone: () => void; onCancel: () => void }): JSX.Element {
  const l = p.line;
  const next = p.m.lines.reduce((n, x) => Math.max(n, x.lineNo), 0) + 1;
  const form = useForm<LineValues>({
    initial: {
      lineNo: String(l?.lineNo ?? next),
      lineType: l?.lineType ?? (p.port?.startsWith('tcp://') ? 'TCP' : 'USB'),
      port: l?.port ?? p.port ?? '',
      baudrate: String(l?.baudrate || 9600),
      enabled: l?.enabled ?? true,
      mode: l?.mode ?? 'normal',
      readTimeoutMs: String(l?.readTimeoutMs ?? 40),
    },
    rules: eq.LINE_RULES,
    fieldCodes: { [PORT_REFUSED]: 'port' },
    submit: async (v) => {
      const body: eq.LineBody = {
        port: v.port.trim(),
        lineType: v.lineType,
        enabled: v.enabled,
        mode: v.mode as 'normal' | 'reserved',
        readTimeoutMs: Number(v.readTimeoutMs),
        baudrate: v.lineType === 'TCP' && !v.baudrate ? 0 : Number(v.baudrate),
      };
      try {
        if (l) await eq.updateLine({ params: { controllerSerial: p.m.serial, lineNo: l.lineNo }, body });
        else await eq.createLine({ body: { ...body, lineNo: Number(v.lineNo) } });
      } catch (e) {
        // The port rules speak of "port …", "serial port …" or "tcp port …".
        if (isApiError(e) && e.status === 400 && /\bport\b/i.test(e.serverMessage) && !/lineAdapter/.test(e.serverMessage)) {
          throw new ApiError(e.status, e.serverMessage, PORT_REFUSED, e.body);
        }
        throw e;
      }
    },
    onDone: p.onDone,
  });
  const tcp = form.values.lineType === 'TCP';
  return (
    <Section title={l ? t('eq.editLine', { n: l.lineNo }) : t('eq.newLine')} id="line-form">
      <Form
        form={form}
        id="line"
        submitLabel={l ? t('eq.save') : t('eq.create')}
        extraButtons={<CancelButton onClick={p.onCancel} />}
        confirm={l && l.baudrate && Number(form.values.baudrate) !== l.baudrate ? t('eq.askBaud', { n: l.lineNo, from: l.baudrate, to: form.values.baudrate }) : undefined}
      >
        {!l ? <TextField form={form} name="lineNo" label={t('eq.lineNo')} type="number" /> : null}
        <SelectField form={form} name="lineType" label={t('eq.lineType')} options={eq.LINE_TYPES.map((x) => ({ value: x, label: t(`eq.type.${x}`) }))} />
        <TextField form={form} name="port" label={t('eq.port')} placeholder={tcp ? 'tcp://192.0.2.10:4001' : '/dev/ttyUSB0'} hint={p.m.ports.length ? t('eq.portsHere', { ports: p.m.ports.join(', ') }) : t('eq.portHint')} />
        <SelectField
          form={form}
          name="baudrate"
          label={t('eq.baud')}
          options={[...(tcp ? [{ value: '0', label: t('eq.baudAdapter') }] : []), ...eq.BAUD_RATES.map((b) => ({ value: String(b), label: String(b) }))]}
        />
        <TextField form={form} name="readTimeoutMs" label={t('eq.readTimeout')} type="number" />
        {form.values.lineType === 'GATEWAY' ? (
          <SelectField
            form={form}
            name="mode"
            label={t('eq.mode')}
            options={[
              { value: 'normal', label: t('eq.modeNormal') },
              { value: 'reserved', label: t('eq.modeReserved') },
            ]}
          />
        ) : null}
        <CheckField form={form} name="enabled" label={t('eq.enabled')} />
      </Form>
    </Section>
  );
}

interface DeviceValues extends Record<string, unknown> {
  deviceId: string;
  lineNo: string;
  osdpAddr: string;
  secureMode: string;
  enabled: boolean;
  readers: string;
  relays: string;
  contacts: string;
}

const SLOT_RULE = { integer: true, min: 0, max: 16 };

function DeviceForm(p: { m: Model; onDone: (deviceId: number) => void; onCancel: () => void }): JSX.Element {
  const form = useForm<DeviceValues>({
    initial: { deviceId: '', lineNo: String(p.m.lines[0]?.lineNo ?? 1), osdpAddr: '0', secureMode: 'compatScbkd', enabled: true, readers: '1', relays: '0', contacts: '0' },
    rules: { ...eq.DEVICE_RULES, readers: SLOT_RULE, relays: SLOT_RULE, contacts: SLOT_RULE },
    check: (v) => {
      const taken = p.m.devices.find((d) => d.lineNo === Number(v.lineNo) && d.osdpAddr === Number(v.osdpAddr));
      return taken ? { osdpAddr: t('eq.addrTaken', { device: hw.deviceLabel(taken) }) } : undefined;
    },
    submit: async (v) => {
      const created = await eq.createDevice({
        body: {
          ...(v.deviceId ? { deviceId: Number(v.deviceId) } : {}),
          lineNo: Number(v.lineNo),
          osdpAddr: Number(v.osdpAddr),
          enabled: v.enabled,
          state: 'unknown',
          props: { secureChannel: { mode: v.secureMode } },
        },
      });
      const slots: [string, number][] = [
        ['reader', Number(v.readers)],
        ['relay', Number(v.relays)],
        ['contact', Number(v.contacts)],
      ];
      for (const [type, n] of slots) {
        for (let i = 0; i < n; i++) await eq.createComponent({ params: { deviceId: created.deviceId }, body: { componentType: type, componentDevNo: i } });
      }
      return created.deviceId;
    },
    onDone: (id) => p.onDone(id as number),
  });
  return (
    <Section title={t('eq.newDevice')} id="device-form">
      {p.m.lines.length === 0 ? <Note kind="warn">{t('eq.needLine')}</Note> : null}
      <Form
        form={form}
        id="device"
        submitLabel={t('eq.create')}
        extraButtons={<CancelButton onClick={p.onCancel} />}
      >
        <SelectField form={form} name="lineNo" label={t('eq.line')} options={p.m.lines.map((l) => ({ value: String(l.lineNo), label: `${hw.lineLabel(l.lineNo)} · ${l.port || t('eq.noPort')}` }))} />
        <TextField form={form} name="osdpAddr" label={t('eq.addr')} type="number" />
        <TextField form={form} name="deviceId" label={t('eq.deviceId')} type="number" hint={t('eq.deviceIdHint')} />
        <SelectField form={form} name="secureMode" label={t('eq.secureMode')} options={eq.SECURE_MODES.map((x) => ({ value: x, label: t(`eq.secure.${x}`) }))} />
        <TextField form={form} name="readers" label={t('eq.readers')} type="number" />
        <TextField form={form} name="relays" label={t('eq.relays')} type="number" />
        <TextField form={form} name="contacts" label={t('eq.contacts')} type="number" />
        <CheckField form={form} name="enabled" label={t('eq.enabled')} />
      </Form>
    </Section>
  );
}

/** The devices a bus scan found, to take into the configuration or drop. */
function Detected(p: { m: Model; reload: () => void }): JSX.Element | null {
  const found = p.m.devices.filter((d) => d.state === 'new');
  const action = useAction();
  const [asking, setAsking] = useState<{ d: eq.DeviceRecord; accept: boolean } | null>(null);
  // The outcome of taking in the last one stays when the list is gone.
  if (found.length === 0) return action.note ? <Outcome note={action.note} block /> : null;
  const run = (d: eq.DeviceRecord, accept: boolean) =>
    action
      .run(async () => {
        if (accept) await eq.acceptDevice({ params: { deviceId: d.deviceId } });
        else await eq.resetDevice({ params: { deviceId: d.deviceId } });
        p.reload();
        return t(accept ? 'eq.accepted' : 'eq.dropped', { device: hw.deviceLabel(d) });
      })
      .finally(() => setAsking(null));
  return (
    <Section title={t('eq.detected')} id="detected">
      <p class="muted">{t('eq.detectedHint')}</p>
      <Outcome note={action.note} block />
      <table class="data">
        <ColumnHeads cols={['eq.line', ['eq.addr', 'num'], 'eq.model', ['eq.serial', 'num'], 'eq.foundBy', 'eq.actions']} />
        <tbody>
          {found.map((d) => {
            const prov = (d.props?.provisional ?? {}) as { discoveryMode?: string; baudrate?: number };
            return (
              <tr key={d.deviceId} data-detected={d.deviceId} data-addr={d.osdpAddr}>
                <DeviceCells d={d} />
                <td>
                  {prov.discoveryMode ? t(prov.discoveryMode === 'dalv' ? 'maint.modeDalv' : 'maint.modeFree') : t('format.none')}
                  {prov.baudrate ? ` · ${prov.baudrate}` : ''}
                </td>
                <td>
                  {can(eq.RIGHTS.add) ? (
                    <>
                      <RowCommand may label={t('eq.accept')} action="accept" disabled={action.busy} onClick={() => setAsking({ d, accept: true })} />{' '}
                      <RowCommand may label={t('eq.drop')} action="drop" disabled={action.busy} onClick={() => setAsking({ d, accept: false })} />
                    </>
                  ) : null}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      <Confirm open={asking !== null} title={t('confirm.title')} busy={action.busy} onCancel={() => setAsking(null)} onConfirm={() => asking && void run(asking.d, asking.accept)}>
        <p>{asking ? t(asking.accept ? 'eq.askAccept' : 'eq.askDrop', { device: hw.deviceLabel(asking.d) }) : ''}</p>
      </Confirm>
    </Section>
  );
}

function Devices(p: { m: Model }): JSX.Element {
  const [line, setLine] = useState('');
  const shown = useMemo(() => p.m.devices.filter((d) => d.state !== 'new' && (!line || String(d.lineNo) === line)), [p.m.devices, line]);
  return (
    <Section
      title={t('eq.devices')}
      id="devices"
      actions={
        <label>
          {t('eq.line')}{' '}
          <select value={line} onChange={(e) => setLine((e.target as HTMLSelectElement).value)}>
            <option value="">{t('common.all')}</option>
            {p.m.lines.map((l) => (
              <option key={l.lineNo} value={String(l.lineNo)}>
                {hw.lineLabel(l.lineNo)}
              </option>
            ))}
          </select>
        </label>
      }
    >
      {shown.length === 0 ? (
        <p class="muted">{t('eq.noDevices')}</p>
      ) : (
        <table class="data">
          <ColumnHeads cols={[['eq.deviceId', 'num'], 'eq.line', ['eq.addr', 'num'], 'eq.model', ['eq.serial', 'num'], 'eq.fw', 'eq.record', 'eq.link']} />
          <tbody>
            {shown.map((d) => (
              <tr key={d.deviceId} data-device={d.deviceId} data-addr={d.osdpAddr}>
                <td class="num">{d.deviceId}</td>
                <DeviceCells d={d} />
                <td>{eq.fwVersionText(d.fwVersion) || t('format.none')}</td>
                <td>{recordState(d.state)}</td>
                <td>
                  <DeviceLink d={d} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </Section>
  );
}

/**
 * The cells of a device's row that say which it is: its line, its address, its maker and model
 * (its number when it named none) as a link to its record, and its serial number.
 */
function DeviceCells(p: { d: eq.DeviceRecord }): JSX.Element {
  const d = p.d;
  return (
    <>
      <td>{hw.lineLabel(d.lineNo)}</td>
      <td class="num">{d.osdpAddr}</td>
      <td>
        <a href={href('equipment.device', { deviceId: d.deviceId })}>{eq.makeOf(d, (vendor, model) => t('eq.modelOf', { vendor, model })) || t('hw.deviceNo', { id: d.deviceId })}</a>
      </td>
      <td class="num">{d.serialNumber ?? t('format.none')}</td>
    </>
  );
}
