// One device: its record (line, address, enabled, state, live link), its passport and
// capabilities, its settings (the props with the secure-channel state and the reader settings
// profile; every key shown only as set or not set), its component slots and the access objects
// they are bound to, a pending revision to apply or drop, and, for a device a scan found, its
// acceptance.
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { objectLink } from '../../core/links';
import { isApiError } from '../../core/api';
import * as eq from '../../core/endpoints/equipment';
import * as hw from '../../core/endpoints/hw';
import { formatDateTime } from '../../core/format';
import { t, tOr } from '../../core/i18n';
import { deviceStates, useLiveState } from '../../core/live';
import { href, navigate, type PageProps } from '../../core/router';
import { can } from '../../core/session';
import { Outcome, useAction } from '../../ui/action';
import { ColumnHeads, Confirm, Loaded, Note, PageHead, Section } from '../../ui/common';
import { useResource } from '../../ui/resource';
import { DeviceLink, EquipmentTabs, recordState, useHwChanges, ValueList } from './shared';

interface Model {
  device: eq.DeviceRecord;
  components: eq.DeviceComponent[];
  bindings: hw.Binding[];
  objects: Map<number, hw.AccessObject>;
  revision: eq.DeviceRevision | null;
}

/** The record states in which a pending revision may wait (any other has none to read). */

async function loadModel(id: number, signal: AbortSignal): Promise<Model> {
  const mayBindings = can(eq.RIGHTS.bindingsRead);
  const [device, components, bindings, objects] = await Promise.all([
    eq.getDevice({ params: { deviceId: id }, signal }),
    eq.listComponents({ params: { deviceId: id }, signal }),
    mayBindings ? hw.listBindings({ signal }) : Promise.resolve(null),
    mayBindings ? hw.listAccessObjects({ signal }) : Promise.resolve(null),
  ]);
  const revision = eq.WITH_REVISION.has(device.state ?? '')
    ? await eq.getRevision({ params: { deviceId: id }, signal }).catch((e: unknown) => {
        if (isApiError(e) && e.status === 404) return null;
        throw e;
      })
    : null;
  return {
    device,
    components: components ?? [],
    bindings: (bindings ?? []).filter((b) => b.deviceId === id),
    objects: new Map((objects ?? []).map((o) => [o.accessObjectId, o])),
    revision,
  };
}

export default function DeviceRecord(p: PageProps): JSX.Element {
  useLiveState();
  const id = Number(p.params.deviceId);
  const model = useResource((signal) => loadModel(id, signal), [id]);
  useHwChanges(model.reload);
  return (
    <div class="page" id="page-device">
      <PageHead title={model.data ? hw.deviceLabel(model.data.device) : t('hw.deviceNo', { id })}>
        <a href={href('equipment')}>{t('eq.backToList')}</a>
        <button type="button" onClick={model.reload}>
          {t('common.refresh')}
        </button>
      </PageHead>
      <EquipmentTabs />
      <Loaded r={model}>{(m) => <Body m={m} reload={model.reload} />}</Loaded>
    </div>
  );
}

function Body(p: { m: Model; reload: () => void }): JSX.Element {
  const d = p.m.device;
  const live = deviceStates.value.get(d.deviceId)?.value;
  const action = useAction();
  const [asking, setAsking] = useState<'delete' | 'accept' | 'drop' | 'enable' | null>(null);
  const run = (what: NonNullable<typeof asking>) =>
    action
      .run(async () => {
        const params = { deviceId: d.deviceId };
        switch (what) {
          case 'delete':
            await eq.deleteDevice({ params });
            navigate(href('equipment'));
            return;
          case 'accept':
            await eq.acceptDevice({ params });
            p.reload();
            return t('eq.accepted', { device: hw.deviceLabel(d) });
          case 'drop':
            await eq.resetDevice({ params });
            navigate(href('equipment'));
            return;
          case 'enable':
            await eq.updateDevice({ params, body: { enabled: !d.enabled } });
            p.reload();
            return t(d.enabled ? 'eq.disabledNow' : 'eq.enabledNow');
        }
      })
      .finally(() => setAsking(null));
  const props = d.props ?? {};
  const { dalvJuv, secureChannel, provisional, ...rest } = props as Record<string, unknown>;
  return (
    <>
      {d.state === 'new' ? (
        <Note kind="warn" id="device-new">
          {t('eq.isDetected')}{' '}
          {can(eq.RIGHTS.add) ? (
            <>
              <button type="button" data-action="accept" onClick={() => setAsking('accept')}>
                {t('eq.accept')}
              </button>{' '}
              <button type="button" data-action="drop" onClick={() => setAsking('drop')}>
                {t('eq.drop')}
              </button>
            </>
          ) : null}
        </Note>
      ) : null}
      <Outcome note={action.note} block />
      <div class="grid">
        <Section title={t('eq.record')} id="device-record">
          <dl class="props">
            <dt>{t('eq.deviceId')}</dt>
            <dd>{d.deviceId}</dd>
            <dt>{t('eq.line')}</dt>
            <dd>{hw.lineLabel(d.lineNo)}</dd>
            <dt>{t('eq.addr')}</dt>
            <dd id="device-addr">{d.osdpAddr}</dd>
            <dt>{t('eq.record')}</dt>
            <dd>{recordState(d.state)}</dd>
            <dt>{t('eq.link')}</dt>
            <dd id="device-link">
              <DeviceLink d={d} />
            </dd>
            <dt>{t('eq.lastSeenTitle')}</dt>
            <dd>{live?.lastSeenTs ? formatDateTime(live.lastSeenTs) : t('format.none')}</dd>
            <dt>{t('eq.enabled')}</dt>
            <dd>{d.enabled ? t('format.yes') : t('format.no')}</dd>
          </dl>
          {can(eq.RIGHTS.full) ? (
            <div class="buttons">
              <button type="button" data-action="enable" onClick={() => setAsking('enable')}>
                {t(d.enabled ? 'eq.disable' : 'eq.enable')}
              </button>
              <button type="button" class="danger" data-action="delete" onClick={() => setAsking('delete')}>
                {t('eq.deleteDevice')}
              </button>
            </div>
          ) : null}
        </Section>
        <Section title={t('eq.passport')} id="device-passport">
          <dl class="props">
            <dt>{t('eq.vendor')}</dt>
            <dd>
              {d.vendorName ?? t('format.none')} {d.pidVendorCode !== undefined ? <span class="muted">{eq.vendorHex(d.pidVendorCode)}</span> : null}
            </dd>
            <dt>{t('eq.model')}</dt>
            <dd>
              {d.modelName ?? t('format.none')} {d.pidModel !== undefined ? <span class="muted">{d.pidModel}</span> : null}
            </dd>
            <dt>{t('eq.version')}</dt>
            <dd>{d.pidVersion ?? t('format.none')}</dd>
            <dt>{t('eq.serial')}</dt>
            <dd id="device-serial">{d.serialNumber ?? t('format.none')}</dd>
            <dt>{t('eq.fw')}</dt>
            <dd id="device-fw">{eq.fwVersionText(d.fwVersion) || t('format.none')}</dd>
          </dl>
        </Section>
      </div>
      {p.m.revision ? <Revision m={p.m} reload={p.reload} /> : null}
      <div class="grid">
        <Section title={t('eq.capabilities')} id="device-capabilities">
          <ValueList value={d.capabilities ?? {}} empty={t('eq.noCapabilities')} />
        </Section>
        <Section title={t('eq.settings')} id="device-settings">
          <h3>{t('eq.secureChannel')}</h3>
          <ValueList value={secureChannel ?? {}} id="device-secure" />
          {dalvJuv ? (
            <>
              <h3>{t('eq.profile')}</h3>
              <ValueList value={dalvJuv} id="device-profile" />
            </>
          ) : null}
          {Object.keys(rest).length ? (
            <>
              <h3>{t('eq.otherProps')}</h3>
              <ValueList value={rest} />
            </>
          ) : null}
          {provisional ? (
            <>
              <h3>{t('eq.provisional')}</h3>
              <ValueList value={provisional} />
            </>
          ) : null}
        </Section>
      </div>
      <Components m={p.m} reload={p.reload} />
      <Confirm open={asking !== null} title={t('confirm.title')} busy={action.busy} onCancel={() => setAsking(null)} onConfirm={() => asking && void run(asking)}>
        <p>{asking ? t(asking === 'enable' && d.enabled ? 'eq.askDisable' : ASK[asking], { device: hw.deviceLabel(d) }) : ''}</p>
      </Confirm>
    </>
  );
}

const ASK = { delete: 'eq.askDelete', accept: 'eq.askAccept', drop: 'eq.askDrop', enable: 'eq.askEnable' } as const;

function Components(p: { m: Model; reload: () => void }): JSX.Element {
  const d = p.m.device;
  const [type, setType] = useState<string>('reader');
  const action = useAction();
  const nextNo = (tp: string) => p.m.components.filter((c) => c.componentType === tp).reduce((n, c) => Math.max(n, c.componentDevNo + 1), 0);
  const add = () =>
    action.run(async () => {
      const no = nextNo(type);
      await eq.createComponent({ params: { deviceId: d.deviceId }, body: { componentType: type, componentDevNo: no } });
      p.reload();
      return t('eq.slotAdded', { type: tOr(`component.${type}`, type), no });
    });
  const mayBindings = can(eq.RIGHTS.bindingsRead);
  const ds = deviceStates.value.get(d.deviceId)?.value;
  return (
    <Section title={t('eq.components')} id="device-components">
      {p.m.components.length === 0 ? (
        <p class="muted">{t('eq.noComponents')}</p>
      ) : (
        <table class="data">
          <ColumnHeads cols={['eq.component', 'eq.now', 'eq.boundTo']} />
          <tbody>
            {p.m.components.map((c) => {
              const bound = p.m.bindings.filter((b) => b.componentType === c.componentType && b.componentDevNo === c.componentDevNo);
              const io = c.componentType === 'contact' ? ds?.details?.inputs : c.componentType === 'relay' ? ds?.details?.outputs : undefined;
              const on = io ? io[String(c.componentDevNo)] : undefined;
              return (
                <tr key={`${c.componentType}-${c.componentDevNo}`} data-component={`${c.componentType}:${c.componentDevNo}`}>
                  <td>
                    {tOr(`component.${c.componentType}`, c.componentType)} {c.componentDevNo}
                  </td>
                  <td>{on === undefined ? t('format.none') : t(on ? 'eq.ioOn' : 'eq.ioOff')}</td>
                  <td>
                    {!mayBindings ? (
                      <span class="muted">{t('common.noRight', { what: t('eq.bindingsRight') })}</span>
                    ) : bound.length === 0 ? (
                      <span class="muted">{t('eq.notBound')}</span>
                    ) : (
                      bound.map((b) => {
                        const o = p.m.objects.get(b.accessObjectId);
                        const name = o?.name || t('objects.unnamed', { id: b.accessObjectId });
                        const link = objectLink(b.accessObjectId);
                        const text = t('eq.boundAs', { name, type: tOr(`component.${b.componentType}`, b.componentType), no: b.componentAccObjNo });
                        return (
                          <div key={`${b.accessObjectId}-${b.componentAccObjNo}`} data-bound={b.accessObjectId}>
                            {link ? <a href={link}>{text}</a> : text}
                          </div>
                        );
                      })
                    )}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      {can(eq.RIGHTS.add) ? (
        <div class="inline">
          <label>
            {t('eq.component')}{' '}
            <select value={type} onChange={(e) => setType((e.target as HTMLSelectElement).value)} id="slot-type">
              {eq.COMPONENT_TYPES.map((x) => (
                <option key={x} value={x}>
                  {tOr(`component.${x}`, x)}
                </option>
              ))}
            </select>
          </label>
          <button type="button" id="slot-add" disabled={action.busy} onClick={() => void add()}>
            {t('eq.addSlot', { no: nextNo(type) })}
          </button>
          <Outcome note={action.note} />
        </div>
      ) : null}
    </Section>
  );
}

/** What a replaced reader reported, against the saved record: apply all, a part, or drop it. */
function Revision(p: { m: Model; reload: () => void }): JSX.Element {
  const r = p.m.revision!;
  const d = p.m.device;
  const action = useAction();
  const [preview, setPreview] = useState<eq.RevisionApplyResult | null>(null);
  const params = { deviceId: d.deviceId };
  const apply = (confirm: boolean) =>
    action.run(async () => {
      const res = await eq.applyRevision({ params, body: { confirm } });
      if (res.status === 'preview') {
        setPreview(res);
        return;
      }
      setPreview(null);
      p.reload();
      return t('eq.revisionApplied', { n: res.removedBindings?.length ?? 0 });
    });
  const part = (which: 'passport' | 'capabilities') =>
    action.run(async () => {
      if (which === 'passport') await eq.applyRevisionPassport({ params });
      else await eq.applyRevisionCapabilities({ params });
      p.reload();
      return t(which === 'passport' ? 'eq.passportApplied' : 'eq.capabilitiesApplied');
    });
  const drop = () =>
    action.run(async () => {
      await eq.dropRevision({ params });
      p.reload();
      return t('eq.revisionDropped');
    });
  const saved: eq.Passport = { vendorCode: d.pidVendorCode, model: d.pidModel, version: d.pidVersion, serialNumber: d.serialNumber, fwVersion: d.fwVersion };
  const keys: (keyof eq.Passport)[] = ['vendorCode', 'model', 'version', 'serialNumber', 'fwVersion'];
  const show = (k: keyof eq.Passport, v: number | undefined) => (v === undefined ? t('format.none') : k === 'fwVersion' ? eq.fwVersionText(v) : k === 'vendorCode' ? eq.vendorHex(v) : String(v));
  const mayFull = can(eq.RIGHTS.full);
  return (
    <Section title={t('eq.revision')} id="device-revision">
      <p>{t('eq.revisionAt', { time: formatDateTime(r.detectedAt.replace(' ', 'T') + 'Z') })}</p>
      {r.passport ? (
        <table class="data compact">
          <ColumnHeads cols={['eq.passport', 'eq.saved', 'eq.reported']} />
          <tbody>
            {keys.map((k) => (
              <tr key={k} data-passport={k} class={saved[k] !== r.passport![k] ? 'active' : undefined}>
                <th scope="row">{t(`eq.pp.${k}`)}</th>
                <td>{show(k, saved[k])}</td>
                <td>{show(k, r.passport![k])}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      {r.capabilities ? (
        <>
          <h3>{t('eq.reportedCapabilities')}</h3>
          <ValueList value={r.capabilities} />
        </>
      ) : null}
      {preview ? (
        <Note kind="warn" id="revision-preview">
          {t('eq.revisionPreview', { n: preview.removedBindings?.length ?? 0 })}
          <ul class="plain">
            {(preview.removedBindings ?? []).map((b) => (
              <li key={`${b.accessObjectId}-${b.componentType}-${b.componentAccObjNo}`}>
                {t('eq.boundAs', { name: p.m.objects.get(b.accessObjectId)?.name ?? t('objects.unnamed', { id: b.accessObjectId }), type: tOr(`component.${b.componentType}`, b.componentType), no: b.componentAccObjNo })}
              </li>
            ))}
          </ul>
          <button type="button" class="danger" id="revision-confirm" disabled={action.busy} onClick={() => void apply(true)}>
            {t('eq.revisionConfirm')}
          </button>
        </Note>
      ) : null}
      {can(eq.RIGHTS.add) || mayFull ? (
        <div class="buttons">
          <button type="button" class="primary" id="revision-apply" disabled={action.busy} onClick={() => void apply(false)}>
            {t('eq.revisionApply')}
          </button>
          {r.passport ? (
            <button type="button" disabled={action.busy} onClick={() => void part('passport')}>
              {t('eq.revisionPassport')}
            </button>
          ) : null}
          {r.capabilities ? (
            <button type="button" disabled={action.busy} onClick={() => void part('capabilities')}>
              {t('eq.revisionCapabilities')}
            </button>
          ) : null}
          {mayFull ? (
            <button type="button" id="revision-drop" disabled={action.busy} onClick={() => void drop()}>
              {t('eq.revisionDrop')}
            </button>
          ) : null}
        </div>
      ) : null}
      <Outcome note={action.note} block />
    </Section>
  );
}

