// Field rules as the APIs state them (required, bounds, lengths, patterns, choices), checked in the
// browser before a request is sent. The rules of a request body are written beside its endpoint
// (core/endpoints/*.ts) from the OpenAPI file, so a form and the server refuse the same things;
// the server still decides, and its refusal is shown beside the field it names (ui/Form.tsx).
import { t, type TextKey } from './i18n';

export interface Rule {
  required?: boolean;
  /** A number: whole numbers only. */
  integer?: boolean;
  number?: boolean;
  min?: number;
  max?: number;
  minLength?: number;
  maxLength?: number;
  /** Length limit in UTF-8 bytes (passwords). */
  maxBytes?: number;
  pattern?: RegExp;
  /** What the pattern demands, for the message. */
  patternText?: TextKey;
  oneOf?: readonly string[];
  /** Further checks: a message, or undefined when the value is fine. */
  check?: (value: string, values: Record<string, unknown>) => string | undefined;
}

export type Rules<V> = Partial<Record<keyof V & string, Rule>>;

/** The message for `value` under `rule`, or undefined when it passes. Empty values pass unless required. */
export function checkValue(value: unknown, rule: Rule | undefined, values: Record<string, unknown> = {}): string | undefined {
  if (!rule) return undefined;
  const text = value === undefined || value === null ? '' : typeof value === 'boolean' ? (value ? 'true' : '') : String(value);
  if (text.trim() === '') return rule.required ? t('form.required') : undefined;
  if (rule.integer || rule.number || rule.min !== undefined || rule.max !== undefined) {
    const n = Number(text);
    if (!Number.isFinite(n)) return t(rule.integer ? 'form.integer' : 'form.number');
    if (rule.integer && !Number.isInteger(n)) return t('form.integer');
    if (rule.min !== undefined && n < rule.min) return t('form.min', { min: rule.min });
    if (rule.max !== undefined && n > rule.max) return t('form.max', { max: rule.max });
  }
  const length = [...text].length;
  if (rule.minLength !== undefined && length < rule.minLength) return t('form.minLength', { min: rule.minLength });
  if (rule.maxLength !== undefined && length > rule.maxLength) return t('form.maxLength', { max: rule.maxLength });
  if (rule.maxBytes !== undefined && new TextEncoder().encode(text).length > rule.maxBytes) return t('form.maxBytes', { max: rule.maxBytes });
  if (rule.pattern && !rule.pattern.test(text)) return t(rule.patternText ?? 'form.pattern');
  if (rule.oneOf && !rule.oneOf.includes(text)) return t('form.oneOf');
  return rule.check?.(text, values);
}

/**
 * The field a server refusal names, among `fields`: `json: unknown field "x"`, a message that
 * begins with the field's name ("zone is required", "startTime must be HH:MM"), or that quotes it.
 */
export function fieldOfMessage(message: string, fields: readonly string[]): string | undefined {
  const unknown = /unknown field "([^"]+)"/.exec(message);
  if (unknown && fields.includes(unknown[1]!)) return unknown[1];
  const head = /^\s*([A-Za-z][A-Za-z0-9_]*)\b/.exec(message)?.[1];
  if (head && fields.includes(head)) return head;
  for (const f of fields) {
    if (new RegExp(`["'\`]${f}["'\`]`).test(message)) return f;
  }
  return undefined;
}
