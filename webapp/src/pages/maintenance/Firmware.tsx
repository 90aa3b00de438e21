// Firmware: the store of images (by vendor, model and device version; an upload shows its
// progress and the store's refusal in its own words) and the write of the fitting image into a
// device, live: its stage and percentage as the OSDP service reports them, a cancel, and the
// verdict (the version before and after and the check of the new one).
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { equipmentLink } from '../../core/links';
import { isApiError } from '../../core/api';
import * as eq from '../../core/endpoints/equipment';
import * as hw from '../../core/endpoints/hw';
import * as maint from '../../core/endpoints/maintenance';
import { formatDateTime, formatSize } from '../../core/format';
import { t, tOr } from '../../core/i18n';
import { jobs } from '../../core/jobs';
import { useLiveState } from '../../core/live';
import { setQuery, type PageProps } from '../../core/router';
import { can } from '../../core/session';
import { Outcome, useAction } from '../../ui/action';
import { ColumnHeads, Confirm, Loaded, Note, PageHead, Section } from '../../ui/common';
import { useConfirmed } from '../../ui/confirmed';
import { RowCommand } from '../../ui/EditorSection';
import { useResource } from '../../ui/resource';
import { DeviceLink, useHwChanges } from '../equipment/shared';
import { firmwareVerdict, firmwareWrites, startFirmwareUpload, startFirmwareWrite } from './operations';
import { JobButtons, JobOutcomes, MaintenanceTabs, Progress } from './shared';

export default function Firmware(p: PageProps): JSX.Element {
  useLiveState();
  const store = useResource((signal) => maint.listFirmware({ signal }), []);
  const devices = useResource((signal) => eq.listDeviceRecords({ signal }), []);
  useHwChanges(devices.reload);
  return (
    <div class="page" id="page-firmware">
      <PageHead title={t('nav.firmware')}>
        <button type="button" onClick={() => (store.reload(), devices.reload())}>
          {t('common.refresh')}
        </button>
      </PageHead>
      <MaintenanceTabs />
      <Loaded r={store}>
        {(s) => (
          <>
            <Store items={s.items ?? []} reload={store.reload} />
            <Loaded r={devices}>{(ds) => <Write items={s.items ?? []} devices={(ds ?? []).filter((d) => d.state !== 'new')} chosen={p.query.get('device') ?? ''} />}</Loaded>
          </>
        )}
      </Loaded>
      <Section title={t('maint.outcomes')} id="fw-outcomes">
        <JobOutcomes kinds={['maint.upload', 'maint.firmware']} id="fw-jobs" />
      </Section>
    </div>
  );
}

function Store(p: { items: maint.FirmwareEntry[]; reload: () => void }): JSX.Element {
  const [file, setFile] = useState<File | null>(null);
  const [name, setName] = useState('');
  const uploading = jobs.value.find((j) => j.kind === 'maint.upload' && j.state === 'running');
  const last = jobs.value.find((j) => j.kind === 'maint.upload');
  const effective = name.trim() || file?.name || '';
  const nameError = effective && !maint.FIRMWARE_NAME.test(effective) ? t('fw.nameRule') : file && file.size > maint.FIRMWARE_MAX_BYTES ? t('fw.tooLarge') : undefined;
  const send = () => {
    if (!file) return;
    void startFirmwareUpload(file, name.trim(), () => p.reload());
  };
  const removal = useConfirmed<maint.FirmwareEntry>({
    question: (x) => t('fw.askDelete', { name: x.name }),
    run: async (x) => {
      await maint.deleteFirmware({ params: { name: x.name } });
      p.reload();
      return t('fw.deleted', { name: x.name });
    },
  });
  return (
    <Section title={t('fw.store')} id="fw-store">
      <Outcome note={removal.note} block />
      {p.items.length === 0 ? (
        <p class="muted">{t('fw.none')}</p>
      ) : (
        <table class="data">
          <ColumnHeads cols={['fw.name', 'eq.vendor', 'eq.model', ['fw.deviceVersion', 'num'], 'eq.fw', ['fw.size', 'num'], 'fw.stored', { text: 'SHA-256' }, 'eq.actions']} />
          <tbody>
            {p.items.map((x) => (
              <tr key={x.name} data-firmware={x.name}>
                <td>
                  <code>{x.name}</code>
                </td>
                <td>{x.vendorName ?? x.vendorCodeHex ?? t('format.none')}</td>
                <td>{x.modelName ?? x.model ?? t('format.none')}</td>
                <td class="num">{x.deviceVersion ?? t('format.none')}</td>
                <td>{x.fwVersion ?? t('format.none')}</td>
                <td class="num">{formatSize(x.size)}</td>
                <td class="time">{formatDateTime(x.mtime)}</td>
                <td>
                  <code title={x.sha256}>{(x.sha256 ?? '').slice(0, 12)}</code>
                </td>
                <td>
                  <RowCommand may={can(eq.RIGHTS.firmwareFull)} label={t('eq.delete')} class="link" onClick={() => removal.ask(x)} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {can(eq.RIGHTS.firmwareAdd) ? (
        <div class="form" id="fw-upload">
          <h3>{t('fw.upload')}</h3>
          <div class="field">
            <label for="fw-file">{t('fw.file')}</label>
            <input id="fw-file" type="file" accept=".bin" onChange={(e) => setFile((e.target as HTMLInputElement).files?.[0] ?? null)} />
          </div>
          <div class={`field${nameError ? ' invalid' : ''}`} data-field="name">
            <label for="fw-name">{t('fw.nameOverride')}</label>
            <input id="fw-name" value={name} placeholder="A14C0D_7_1_fw1.2.3.bin" onInput={(e) => setName((e.target as HTMLInputElement).value)} />
            <small class="hint">{t('fw.nameHint')}</small>
            {nameError ? <small class="field-error">{nameError}</small> : null}
          </div>
          <div class="buttons">
            <button type="button" class="primary" id="fw-send" disabled={!file || !!uploading} onClick={send}>
              {t('fw.send')}
            </button>
          </div>
          {uploading ? (
            <Progress id="fw-upload-progress" value={uploading.progress?.done} max={uploading.progress?.total} text={`${formatSize(uploading.progress?.done ?? 0)} / ${formatSize(uploading.progress?.total ?? file?.size ?? 0)}`} />
          ) : last ? (
            <p class={last.state === 'failed' ? 'error' : 'ok-text'} id="fw-upload-outcome" data-outcome={last.state === 'failed' ? 'error' : 'ok'}>
              {last.state === 'failed' ? t('fw.refused', { error: last.error ?? '' }) : last.result?.text}
            </p>
          ) : null}
        </div>
      ) : null}
      {removal.dialog}
    </Section>
  );
}

function Write(p: { items: maint.FirmwareEntry[]; devices: eq.DeviceRecord[]; chosen: string }): JSX.Element {
  const [asking, setAsking] = useState(false);
  const action = useAction();
  const d = p.devices.find((x) => String(x.deviceId) === p.chosen) ?? p.devices[0];
  const image = maint.fitting(p.items, d);
  const w = d ? firmwareWrites.value.get(d.deviceId) : undefined;
  const running = w?.phase === 'requested' || w?.phase === 'running';
  // A written version the device reports waits as a device change until the operator accepts it:
  // until then the record keeps the old version, and the page says so.
  const revision = useResource(
    (signal) =>
      eq.getRevision({ signal, params: { deviceId: d!.deviceId } }).catch((e: unknown) => {
        if (isApiError(e) && e.status === 404) return null;
        throw e;
      }),
    [d?.deviceId, w?.phase],
    { enabled: !!d && eq.WITH_REVISION.has(d.state ?? '') && can(eq.RIGHTS.read) },
  );
  const waiting = revision.data?.passport?.fwVersion;
  const start = () => {
    setAsking(false);
    if (d) void startFirmwareWrite(d.deviceId, hw.deviceLabel(d));
  };
  const cancel = () =>
    action.run(async () => {
      if (!d) return;
      const r = await maint.cancelFirmware({ body: { deviceId: d.deviceId } });
      return t('fw.cancelSent', { status: tOr(`fw.cancelStatus.${r.status}`, r.status) });
    });
  return (
    <Section title={t('fw.write')} id="fw-write">
      {p.devices.length === 0 ? (
        <p class="muted">{t('eq.noDevices')}</p>
      ) : (
        <>
          <div class="inline">
            <label>
              {t('maint.device')}{' '}
              <select id="fw-device" value={d ? String(d.deviceId) : ''} onChange={(e) => setQuery({ device: (e.target as HTMLSelectElement).value })}>
                {p.devices.map((x) => (
                  <option key={x.deviceId} value={String(x.deviceId)}>
                    {hw.deviceLabel(x)}
                  </option>
                ))}
              </select>
            </label>{' '}
            {d ? <DeviceLink d={d} /> : null}
          </div>
          {d ? (
            <dl class="props">
              <dt>{t('fw.deviceNow')}</dt>
              <dd id="fw-device-version">
                {eq.fwVersionText(d.fwVersion) || t('format.none')}
                {waiting !== undefined && waiting !== d.fwVersion ? (
                  <span id="fw-revision">
                    {' '}
                    {t('fw.revisionWaits', { version: eq.fwVersionText(waiting) })}{' '}
                    {equipmentLink('device', d.deviceId) ? <a href={equipmentLink('device', d.deviceId)}>{t('fw.revisionOpen')}</a> : null}
                  </span>
                ) : null}
              </dd>
              <dt>{t('fw.image')}</dt>
              <dd id="fw-image">{image ? `${image.name} (${image.fwVersion ?? ''})` : t('fw.noImage', { vendor: eq.vendorHex(d.pidVendorCode), model: d.pidModel ?? '', version: d.pidVersion ?? '' })}</dd>
            </dl>
          ) : null}
          {d?.serialNumber === undefined ? <Note kind="warn">{t('fw.noSerial')}</Note> : null}
          {can(eq.RIGHTS.firmwareFull) ? (
            <JobButtons id="fw" label={t('fw.writeStart')} disabled={!d || !image} running={running} onStart={() => setAsking(true)} cancel={action} onCancel={() => void cancel()} />
          ) : null}
          {w ? (
            <div id="fw-state" data-phase={w.phase} data-stage={w.stage ?? ''}>
              {running ? (
                <Progress
                  id="fw-progress"
                  value={w.percent}
                  max={100}
                  text={t('fw.at', {
                    stage: tOr(`fw.stage.${w.stage ?? ''}`, w.stage ?? t('maint.requested')),
                    percent: w.percent ?? 0,
                    bytes: w.offset !== undefined && w.size ? `${formatSize(w.offset)} / ${formatSize(w.size)}` : '',
                  })}
                />
              ) : (
                <p class={w.phase === 'done' ? 'ok-text' : 'error'} id="fw-verdict" data-outcome-text>
                  {w.phase === 'failed' && !w.stage ? t('maint.failed', { error: w.error ?? '' }) : firmwareVerdict(w)}
                </p>
              )}
            </div>
          ) : null}
        </>
      )}
      <Confirm open={asking} title={t('confirm.title')} onCancel={() => setAsking(false)} onConfirm={start}>
        <p>{d && image ? t('fw.askWrite', { device: hw.deviceLabel(d), name: image.name }) : ''}</p>
      </Confirm>
    </Section>
  );
}
