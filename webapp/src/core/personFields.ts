// Custom person fields as the server reads them: the canonical form of a value (the one that is
// stored, searched and compared), the refusal of a value a field cannot hold, and the input a
// field takes (a choice for an enum, a number for an integer, yes or no for a boolean).
import type { FieldDefinition } from './endpoints/persons';
import { t } from './i18n';

export type Canonical = { ok: true; value: string } | { ok: false; error: string };

const INT64_MIN = -(1n << 63n);
const INT64_MAX = (1n << 63n) - 1n;

/**
 * The canonical value of `raw` for `def`, as the server stores it: trimmed; an integer in plain
 * decimal; a boolean as "true" or "false"; an enum as the option it names in any letter case. An
 * empty input is the empty value for every type. The refusals are the server's own messages.
 */
export function canonicalFieldValue(raw: string, def: Pick<FieldDefinition, 'name' | 'dataType' | 'enumOptions'>): Canonical {
  const v = raw.trim();
  if (v === '') return { ok: true, value: '' };
  const name = JSON.stringify(def.name);
  switch (def.dataType) {
    case 'string':
      return { ok: true, value: v };
    case 'boolean': {
      const l = v.toLowerCase();
      if (l === '1' || l === 'true') return { ok: true, value: 'true' };
      if (l === '0' || l === 'false') return { ok: true, value: 'false' };
      return { ok: false, error: `field ${name} must be true or false` };
    }
    case 'integer': {
      if (!/^[+-]?\d+$/.test(v)) return { ok: false, error: `field ${name} must be an integer` };
      const n = BigInt(v);
      if (n < INT64_MIN || n > INT64_MAX) return { ok: false, error: `field ${name} must be an integer` };
      return { ok: true, value: n.toString() };
    }
    case 'enum': {
      const folded = v.toLowerCase();
      const hit = (def.enumOptions ?? []).find((o) => o.toLowerCase() === folded);
      return hit !== undefined ? { ok: true, value: hit } : { ok: false, error: `field ${name} contains an unknown enum option` };
    }
    default:
      return { ok: false, error: `field ${name} has unsupported data type` };
  }
}

/** The input kind a field's values are entered with. */
export function inputKind(dataType: string): 'text' | 'number' | 'choice' | 'yesno' {
  if (dataType === 'integer') return 'number';
  if (dataType === 'enum') return 'choice';
  if (dataType === 'boolean') return 'yesno';
  return 'text';
}

export const FIELD_TYPES = ['string', 'integer', 'boolean', 'enum'] as const;
export const FIELD_CATEGORIES = ['personal', 'organization', 'contacts', 'service', 'status', 'other'] as const;

/** A stored value as the operator reads it ("да"/"нет" for a boolean). */
export function showFieldValue(value: string | undefined, dataType: string | undefined): string {
  if (value === undefined || value === '') return '';
  if (dataType === 'boolean') return value === 'true' ? t('adm.yes') : value === 'false' ? t('adm.no') : value;
  return value;
}
