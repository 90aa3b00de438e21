// What the maintenance pages share: their tabs, the lines and devices with the OSDP instance that
// serves each line, the outcome of every maintenance job as the service reported it, a job's
// start and cancel buttons, and a progress bar.
import type { JSX } from 'preact';
import { SECTION_TABS } from '../../core/sections';
import * as eq from '../../core/endpoints/equipment';
import { formatTime } from '../../core/format';
import { t } from '../../core/i18n';
import { jobs } from '../../core/jobs';
import { Outcome, type Action } from '../../ui/action';
import { Badge } from '../../ui/common';
import { SectionTabs } from '../../ui/Tabs';
import { controllerSerial } from '../equipment/shared';

export function MaintenanceTabs(): JSX.Element {
  return <SectionTabs label="nav.maintenance" tabs={SECTION_TABS.maintenance} />;
}

export interface LinesModel {
  serial: string;
  lines: eq.LineRecord[];
  devices: eq.DeviceRecord[];
  /** The line of the OSDP instance that serves each line (a gateway pair runs as its smaller line). */
  instanceOf: Map<number, number>;
}

export async function loadLines(signal: AbortSignal): Promise<LinesModel> {
  const [serial, lines, devices, inventory] = await Promise.all([
    controllerSerial(),
    eq.listLineRecords({ signal }),
    eq.listDeviceRecords({ signal }),
    eq.getInventory({ signal }).catch(() => null),
  ]);
  const instanceOf = new Map<number, number>();
  for (const i of inventory?.osdpInstances ?? []) {
    instanceOf.set(i.lineNo, i.lineNo);
    if (i.mateLineNo) instanceOf.set(i.mateLineNo, i.lineNo);
  }
  return {
    serial,
    lines: (lines ?? []).sort((a, b) => a.lineNo - b.lineNo),
    devices: (devices ?? []).sort((a, b) => a.lineNo - b.lineNo || a.osdpAddr - b.osdpAddr),
    instanceOf,
  };
}

/**
 * The start of a job (`id`-start, asking first through `onStart`) and, while it runs, its cancel
 * (`id`-cancel) with the cancel's outcome.
 */
export function JobButtons(p: { id: string; label: string; disabled: boolean; running: boolean; onStart: () => void; cancel: Action; onCancel: () => void }): JSX.Element {
  return (
    <div class="buttons">
      <button type="button" class="primary" id={`${p.id}-start`} disabled={p.running || p.disabled} onClick={p.onStart}>
        {p.label}
      </button>
      {p.running ? (
        <button type="button" id={`${p.id}-cancel`} disabled={p.cancel.busy} onClick={p.onCancel}>
          {t('maint.cancel')}
        </button>
      ) : null}
      <Outcome note={p.cancel.note} />
    </div>
  );
}

/** A bar of `value` out of `max`, with its words beside it. */
export function Progress(p: { value?: number; max?: number; text: string; id?: string }): JSX.Element {
  return (
    <div class="progress" id={p.id}>
      {p.value !== undefined && p.max ? <progress value={p.value} max={p.max} /> : <progress />}
      <span>{p.text}</span>
    </div>
  );
}

/** The jobs of these kinds, newest first, with their outcome in the service's words. */
export function JobOutcomes(p: { kinds: readonly string[]; id: string }): JSX.Element | null {
  const list = jobs.value.filter((j) => p.kinds.includes(j.kind));
  if (list.length === 0) return null;
  return (
    <ul class="plain" id={p.id}>
      {list.map((j) => (
        <li key={j.id} data-job={j.kind} data-state={j.state}>
          <Badge tone={j.state === 'running' ? 'info' : j.state === 'failed' || j.result?.ok === false ? 'bad' : 'ok'}>{t(`jobs.${j.state}`)}</Badge> {j.title}{' '}
          <span class="muted">{formatTime(j.startedAt)}</span> <span data-outcome-text>{j.state === 'running' ? '' : (j.error ?? j.result?.text ?? '')}</span>
        </li>
      ))}
    </ul>
  );
}
