// What the equipment pages share: the section's tabs, the installation's controller serial, the
// link state of a line and a device as the live stream says it, and a value tree shown as text
// with every key member masked.
import type { JSX } from 'preact';
import { useEffect } from 'preact/hooks';
import { SECTION_TABS } from '../../core/sections';
import { commState } from '../../ui/states';
import * as eq from '../../core/endpoints/equipment';
import type { Device } from '../../core/endpoints/hw';
import { formatDateTime } from '../../core/format';
import { t, tOr } from '../../core/i18n';
import { deviceStates, lineStates, onHwChange, type LineState } from '../../core/live';
import { serviceReasonWords } from '../../core/serviceReasons';
import { Badge } from '../../ui/common';
import { SectionTabs } from '../../ui/Tabs';

export function EquipmentTabs(): JSX.Element {
  return <SectionTabs label="nav.equipment" tabs={SECTION_TABS.equipment} />;
}

let serialPromise: Promise<string> | null = null;

/** The installation's own controller serial, read once per tab (the line routes name it). */
export function controllerSerial(): Promise<string> {
  if (!serialPromise) {
    serialPromise = eq.getIdentity({}).then(
      (r) => r.controllerSerial,
      (e) => {
        serialPromise = null;
        throw e;
      },
    );
  }
  return serialPromise;
}

/** A line's state as its OSDP service last published it, with the running operation. */
export function LineLink(p: { lineNo: number; enabled: boolean }): JSX.Element {
  const ls = lineStates.value.get(p.lineNo)?.value as (LineState & { lineOperation?: { kind?: string } }) | undefined;
  if (!p.enabled) return <span class="muted" data-comm="disabled">{t('eq.disabled')}</span>;
  const st = commState(ls?.comm);
  const op = ls?.lineOperation?.kind;
  return (
    <span data-comm={ls?.comm ?? 'unknown'}>
      <Badge tone={st.tone}>{st.text}</Badge>
      {ls?.display?.serviceLabel ? <span class="muted"> {ls.display.serviceLabel}</span> : null}
      {op ? <span class="muted" data-operation={op}> · {tOr(`maint.op.${op}`, op)}</span> : null}
      {ls?.errors ? <span class="muted"> · {t('eq.offlineDevices', { n: ls.errors })}</span> : null}
    </span>
  );
}

/** A device's link state (a disabled device is not polled). */
export function DeviceLink(p: { d: Pick<Device, 'deviceId' | 'enabled'> }): JSX.Element {
  const s = deviceStates.value.get(p.d.deviceId)?.value;
  if (!p.d.enabled) return <span class="muted" data-comm="disabled">{t('eq.disabled')}</span>;
  const st = commState(s?.comm);
  return (
    <span data-comm={s?.comm ?? 'unknown'} title={s?.lastSeenTs ? t('eq.lastSeen', { time: formatDateTime(s.lastSeenTs) }) : undefined}>
      <Badge tone={st.tone}>{st.text}</Badge>
    </span>
  );
}

/** A device record's state ("new", "unknown", "revision", "configured") in words. */
export function recordState(state: string | undefined): JSX.Element {
  const s = state ?? 'unknown';
  const tone = s === 'configured' ? 'ok' : s === 'new' || s === 'revision' ? 'warn' : 'off';
  return (
    <Badge tone={tone}>
      <span data-record-state={s}>{tOr(`eq.state.${s}`, s)}</span>
    </Badge>
  );
}

/**
 * A key of a device's capabilities or settings ("AudibleControl.complianceLevel") in the
 * catalogue's words, part by part; a part it has no word for is shown as the device sent it.
 */
export function keyLabel(key: string): string {
  return key
    .split('.')
    .map((part) => tOr(`eq.key.${part}`, part))
    .join(': ');
}

/** The leaves of a value tree as "a.b.c" and text, key members masked. */
export function flatten(v: unknown, prefix = '', out: [string, string][] = []): [string, string][] {
  const masked = eq.maskKeys(v, t('eq.keySet'), t('eq.keyUnset'));
  const walk = (x: unknown, at: string) => {
    if (x && typeof x === 'object' && !Array.isArray(x)) {
      const entries = Object.entries(x as Record<string, unknown>);
      if (entries.length === 0 && at) out.push([at, '{}']);
      for (const [k, y] of entries) walk(y, at ? `${at}.${k}` : k);
    } else if (Array.isArray(x)) {
      if (x.length === 0 && at) out.push([at, '[]']);
      x.forEach((y, i) => walk(y, `${at}[${i}]`));
    } else {
      out.push([at, x === null || x === undefined ? '' : String(x)]);
    }
  };
  walk(masked, prefix);
  return out;
}

/** A value tree as a list of its leaves, every key member masked. */
export function ValueList(p: { value: unknown; id?: string; empty?: string; label?: (key: string) => string }): JSX.Element {
  const rows = flatten(p.value);
  const label = p.label ?? keyLabel;
  if (rows.length === 0) return <p class="muted">{p.empty ?? t('format.none')}</p>;
  return (
    <dl class="props" id={p.id}>
      {rows.map(([k, v]) => [
        <dt key={`k${k}`}>{label(k)}</dt>,
        <dd key={`v${k}`} data-key={k}>
          {(k.endsWith('lastKeysetError') ? serviceReasonWords(v) : undefined) ?? tOr(`eq.value.${v}`, v)}
        </dd>,
      ])}
    </dl>
  );
}

/** Reloads `reload` when the hardware configuration changes (a scan's finds, another operator). */
export function useHwChanges(reload: () => void): void {
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const off = onHwChange((c) => {
      if (c.kind !== 'data_change' && c.kind !== 'dev_replace') return;
      if (timer) clearTimeout(timer);
      timer = setTimeout(reload, 300);
    });
    return () => {
      off();
      if (timer) clearTimeout(timer);
    };
  }, []);
}

