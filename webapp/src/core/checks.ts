// The field rules of a set of plain inputs (outside a form of ui/Form.tsx): the message of each
// value its rule refuses.
import { checkValue, type Rule } from './validate';

export function checkAll<V extends Record<string, unknown>>(values: V, rules: Partial<Record<keyof V & string, Rule>>): Partial<Record<keyof V & string, string>> {
  const out: Partial<Record<keyof V & string, string>> = {};
  for (const k of Object.keys(values) as (keyof V & string)[]) {
    const m = checkValue(values[k], rules[k], values);
    if (m) out[k] = m;
  }
  return out;
}
