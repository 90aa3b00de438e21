// The rules of access-object types the configuration pages apply as the server does: the slots of
// a type numbered per component type (the first reader is reader 0), which slots an object's
// props make required (a slot's own flag, or a select param whose value is among those its
// `requiredWhen` names), the objects whose required slots are not all bound (the unconfigured
// list), the form of a param, and which param a refusal of the server names.
import type { Binding } from './endpoints/hw';
import type { TypeDefinition, TypeParam, TypeSlot } from './endpoints/accessConfig';

export interface SlotRef {
  slot: TypeSlot;
  componentType: string;
  /** The slot's number among the slots of its component type, from 0. */
  no: number;
  /** "reader:0": slots and bindings meet by this key. */
  key: string;
}

export function componentKey(componentType: string, no: number): string {
  return `${componentType.trim().toLowerCase()}:${no}`;
}

export function slotRefs(def: TypeDefinition | null | undefined): SlotRef[] {
  const count = new Map<string, number>();
  return (def?.slots ?? []).map((slot) => {
    const type = slot.componentType.trim().toLowerCase();
    const no = count.get(type) ?? 0;
    count.set(type, no + 1);
    return { slot, componentType: slot.componentType, no, key: componentKey(type, no) };
  });
}

/** The value a select param has under `props`: a valid stored option, else its default. */
export function selectValue(def: TypeDefinition | null | undefined, key: string, props: Record<string, unknown> | undefined): string {
  const p = def?.params?.find((x) => x.key === key);
  if (!p || p.type !== 'select') return '';
  const v = props?.[key];
  if (typeof v === 'string' && (p.options ?? []).some((o) => o.value === v.trim())) return v.trim();
  return typeof p.default === 'string' ? p.default.trim() : '';
}

export function slotRequired(def: TypeDefinition | null | undefined, slot: TypeSlot, props: Record<string, unknown> | undefined): boolean {
  if (slot.required) return true;
  const w = slot.requiredWhen;
  if (!w) return false;
  const v = selectValue(def, w.param, props);
  return v !== '' && (w.in ?? []).includes(v);
}

/** The required slots of an object that no binding fills. */
export function unboundRequired(def: TypeDefinition | null | undefined, props: Record<string, unknown> | undefined, bindings: readonly Binding[]): SlotRef[] {
  const bound = new Set(bindings.map((b) => componentKey(b.componentType, b.componentAccObjNo)));
  return slotRefs(def).filter((r) => slotRequired(def, r.slot, props) && !bound.has(r.key));
}

export interface ConfigObject {
  accessObjectId: number;
  type: string;
  enabled: boolean;
  props?: Record<string, unknown>;
}

/**
 * The enabled objects that cannot work yet, by id: a required slot is unbound, or the type
 * requires no slot at all. An object of a type without a definition is left out.
 */
export function unconfigured<O extends ConfigObject>(
  objects: readonly O[],
  typeDef: (type: string) => TypeDefinition | null | undefined,
  bindings: readonly Binding[],
): { object: O; missing: SlotRef[] }[] {
  const out: { object: O; missing: SlotRef[] }[] = [];
  for (const o of [...objects].sort((a, b) => a.accessObjectId - b.accessObjectId)) {
    if (!o.enabled) continue;
    const def = typeDef(o.type);
    if (!def || (!def.type && !(def.slots ?? []).length)) continue;
    const required = slotRefs(def).filter((r) => slotRequired(def, r.slot, o.props));
    if (required.length === 0) {
      out.push({ object: o, missing: [] });
      continue;
    }
    const missing = unboundRequired(def, o.props, bindings.filter((b) => b.accessObjectId === o.accessObjectId));
    if (missing.length) out.push({ object: o, missing });
  }
  return out;
}

/** The param's label as the server names it in a refusal: its title, else its key. */
export function paramLabel(p: TypeParam): string {
  return p.title?.trim() || p.key;
}

/**
 * The params a refusal names in «», as keys: by the param's label ("недопустимое значение
 * параметра «Время закрытия замка» …"), or by the title of the option in force when the mode
 * is named ("режим «Открыть/закрыть» требует привязки …").
 */
export function paramsOfMessage(message: string, params: readonly TypeParam[]): string[] {
  const named = [...message.matchAll(/«([^»]+)»/g)].map((m) => m[1]!.trim());
  const byLabel = params.filter((p) => named.includes(paramLabel(p))).map((p) => p.key);
  if (byLabel.length) return byLabel;
  return params
    .filter((p) => p.type === 'select' && (p.options ?? []).some((o) => named.includes(o.title?.trim() || o.value)))
    .map((p) => p.key);
}

/** The form value of a param under `props`, as text ("" for none: the default applies). */
export function paramText(p: TypeParam, props: Record<string, unknown> | undefined): string {
  const v = props?.[p.key];
  if (v === undefined || v === null) return '';
  if (typeof v === 'boolean') return v ? 'true' : 'false';
  return String(v);
}

/** The props value of a param's form text: a number for an int, a boolean for a bool; undefined for none. */
export function paramValue(p: TypeParam, text: string): unknown {
  const s = text.trim();
  if (s === '') return undefined;
  if (p.type === 'int') return /^[+-]?\d+$/.test(s) ? Number(s) : s;
  if (p.type === 'bool') return s === 'true' ? true : s === 'false' ? false : s;
  return s;
}
