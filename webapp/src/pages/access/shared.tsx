// What the access-configuration pages share: their tabs, the objects with their types and
// bindings, the tags every object carries, and how slots and params read.
import type { JSX } from 'preact';
import type { SlotRef } from '../../core/aoRules';
import * as cfg from '../../core/endpoints/accessConfig';
import * as hw from '../../core/endpoints/hw';
import { t, tOr } from '../../core/i18n';
import { can } from '../../core/session';
import { SectionTabs } from '../../ui/Tabs';

export function AccessTabs(): JSX.Element {
  return (
    <SectionTabs
      label="nav.accessConfig"
      tabs={[
        ['aocfg', 'nav.accessConfig'],
        ['aocfg.templates', 'nav.aoTemplates'],
      ]}
    />
  );
}

export interface ConfigModel {
  objects: hw.AccessObject[];
  types: Map<string, cfg.AccessObjectTypeFull>;
  bindings: hw.Binding[];
}

export async function loadConfig(signal: AbortSignal): Promise<ConfigModel> {
  const [objects, types, bindings] = await Promise.all([hw.listAccessObjects({ signal }), cfg.listTypes({ signal }), hw.listBindings({ signal })]);
  return {
    objects: (objects ?? []).sort((a, b) => a.name.localeCompare(b.name, 'ru') || a.accessObjectId - b.accessObjectId),
    types: new Map((types ?? []).map((x) => [x.type, x])),
    bindings: bindings ?? [],
  };
}

/**
 * Every tag of every object, by object id: the behaviour service's slice holds them all at once
 * (it needs the equipment right); otherwise each object's tags are read on their own.
 */
export async function loadTags(objects: readonly hw.AccessObject[], signal: AbortSignal): Promise<Map<number, string[]>> {
  const out = new Map<number, string[]>(objects.map((o) => [o.accessObjectId, []]));
  if (can('equipment.devices.read')) {
    const slice = await cfg.behaviorSlice({ signal }).catch(() => null);
    if (slice) {
      for (const x of slice.accessObjectTags ?? []) out.get(x.accessObjectId)?.push(x.tag);
      return out;
    }
  }
  const lists = await Promise.all(objects.map((o) => cfg.objectTags({ params: { accessObjectId: o.accessObjectId }, signal }).catch(() => null)));
  lists.forEach((l, i) => out.set(objects[i]!.accessObjectId, (l ?? []).map((x) => x.tag)));
  return out;
}

/** A slot as the server labels it: its role, then its side or reader direction in brackets. */
export function slotLabel(r: SlotRef, modeModel?: string): string {
  const role = r.slot.role.trim();
  const byModel = modeModel ? tOr(`aocfg.role.${modeModel}.${role}`, '') : '';
  const base = byModel || tOr(`aocfg.role.${role}`, r.slot.key || role);
  const side = r.slot.side ? tOr(`aocfg.side.${r.slot.side}`, r.slot.side) : r.slot.direction === 'in' || r.slot.direction === 'out' ? t(`aocfg.side.${r.slot.direction}`) : '';
  return side ? `${base} (${side.toLowerCase()})` : base;
}

export function componentName(type: string): string {
  return tOr(`component.${type}`, type);
}
