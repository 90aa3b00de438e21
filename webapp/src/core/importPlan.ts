// The bulk import of persons from a CSV file: which column feeds what (the name, cards, custom
// fields), the request rows and options built from the file, the refusals a row would get that
// can be known before sending (the server's own texts), and the import itself in parts, so that
// progress shows and the page stays responsive while thousands of rows go in.
//
// The server imports every row in a transaction of its own and answers every row's outcome; a row
// it refuses is left out, the others go on. The settings saved as an import template are
// `ImportSettings`, stored by the server as given.
import { normalizeCardCode, type CardFormat } from './cardCode';
import { hasUnreadable, type Delimiter } from './csv';
import type { FieldDefinition, ImportColumn, ImportOptions, ImportResult, ImportRow, ImportRowResult } from './endpoints/persons';
import { t } from './i18n';
import { canonicalFieldValue } from './personFields';

export type ColumnTarget = { kind: 'ignore' } | { kind: 'name' } | { kind: 'card' } | { kind: 'field'; name: string; dataType?: string };

export interface ImportSettings {
  delimiter: Delimiter;
  /** The first record names the columns. */
  header: boolean;
  /** By column header (or "#n" without a header). */
  columns: Record<string, ColumnTarget>;
  cardFormat: CardFormat;
  personFieldTemplateId?: number;
  identifierTemplateId?: number;
  externalIdField?: string;
  matchByCard?: boolean;
  allowEnumExtension?: boolean;
}

export interface SourceRow {
  /** The file's line the row starts on. */
  line: number;
  fields: string[];
}

export interface Prepared {
  headers: string[];
  rows: SourceRow[];
}

/** The column names of the records: the header's, else "#1", "#2", … */
export function prepare(records: { fields: string[]; line: number }[], header: boolean): Prepared {
  const width = Math.max(0, ...records.map((r) => r.fields.length));
  const names = header && records.length ? records[0]!.fields.map((h, i) => h.trim() || `#${i + 1}`) : [];
  const headers = Array.from({ length: width }, (_, i) => names[i] ?? `#${i + 1}`);
  return { headers, rows: (header ? records.slice(1) : records).map((r) => ({ line: r.line, fields: r.fields })) };
}

/** A first mapping by header names: ФИО/Имя/… to the name, Карта/Card to cards, known fields to themselves. */
export function guessColumns(headers: readonly string[], defs: readonly FieldDefinition[]): Record<string, ColumnTarget> {
  const out: Record<string, ColumnTarget> = {};
  for (const h of headers) {
    const l = h.trim().toLowerCase();
    const def = defs.find((d) => d.name.trim().toLowerCase() === l);
    if (/^(фио|имя|фамилия|отчество|name|full ?name|display ?name)$/.test(l)) out[h] = { kind: 'name' };
    else if (/^(карта|карты|номер карты|card|cards|код карты)$/.test(l)) out[h] = { kind: 'card' };
    else if (def) out[h] = { kind: 'field', name: def.name };
    else out[h] = { kind: 'ignore' };
  }
  return out;
}

/** The request rows of `rows` under `s`: the name columns joined in order, every card cell (several split at ","), the field cells. */
export function buildRows(p: Prepared, s: ImportSettings): ImportRow[] {
  const names: number[] = [];
  const cards: number[] = [];
  const fields: [number, string][] = [];
  p.headers.forEach((h, i) => {
    const c = s.columns[h];
    if (c?.kind === 'name') names.push(i);
    else if (c?.kind === 'card') cards.push(i);
    else if (c?.kind === 'field') fields.push([i, c.name]);
  });
  return p.rows.map((r) => {
    const f = r.fields;
    let name = '';
    for (const i of names) {
      const v = f[i]?.trim();
      if (v) name = name ? `${name} ${v}` : v;
    }
    const row: ImportRow = { displayName: name };
    for (const i of cards) {
      const v = f[i]?.trim();
      if (!v) continue;
      for (const c of v.split(',')) {
        const code = c.trim();
        if (code) (row.cards ??= []).push(code);
      }
    }
    if (fields.length) {
      const values: Record<string, string> = {};
      for (const [i, n] of fields) values[n] = (f[i] ?? '').trim();
      row.fields = values;
    }
    return row;
  });
}

/** The import options of `s`: every field column described (a new enum column with the values the file holds). */
export function buildOptions(s: ImportSettings, rows: readonly ImportRow[], defs: readonly FieldDefinition[]): ImportOptions {
  const described: ImportColumn[] = [];
  for (const c of Object.values(s.columns)) {
    if (c.kind !== 'field' || described.some((d) => d.name.toLowerCase() === c.name.toLowerCase())) continue;
    const def = defs.find((d) => d.name.trim().toLowerCase() === c.name.trim().toLowerCase());
    const col: ImportColumn = { name: c.name };
    if (!def && c.dataType) {
      col.dataType = c.dataType;
      if (c.dataType === 'enum') col.enumOptions = distinctValues(rows, c.name);
    }
    described.push(col);
  }
  const o: ImportOptions = { cardFormat: s.cardFormat };
  if (described.length) o.fieldDefinitions = described;
  if (s.personFieldTemplateId) o.personFieldTemplateId = s.personFieldTemplateId;
  if (s.identifierTemplateId) o.identifierTemplateId = s.identifierTemplateId;
  if (s.externalIdField) o.externalIdField = s.externalIdField;
  if (s.matchByCard) o.matchByCard = true;
  if (s.allowEnumExtension) o.allowEnumExtension = true;
  return o;
}

function distinctValues(rows: readonly ImportRow[], field: string): string[] {
  const seen = new Map<string, string>();
  for (const r of rows) {
    const v = r.fields?.[field]?.trim();
    if (v && !seen.has(v.toLowerCase())) seen.set(v.toLowerCase(), v);
  }
  return [...seen.values()];
}

/**
 * The refusal the server would give `row`, where it can be known before sending: a blank name,
 * a card code that cannot be read, a value its field cannot hold, a card another person holds;
 * undefined when none is known (the server still decides).
 */
export function rowProblem(
  row: ImportRow,
  s: ImportSettings,
  defs: readonly FieldDefinition[],
  cardOwner?: (code: string) => number | undefined,
): string | undefined {
  if (unreadable(row)) return t('imp.unreadable');
  if (!row.displayName.trim()) return 'Пустое ФИО';
  const codes: string[] = [];
  for (const c of row.cards ?? []) {
    const n = normalizeCardCode(c, s.cardFormat);
    if (!n.ok) return n.error;
    codes.push(n.code);
  }
  for (const [col, value] of Object.entries(row.fields ?? {})) {
    const def = defs.find((d) => d.name.trim().toLowerCase() === col.trim().toLowerCase());
    if (!def) continue;
    const c = canonicalFieldValue(value, def);
    if (c.ok) continue;
    if (def.dataType === 'enum') {
      if (s.allowEnumExtension) continue;
      return `Значение «${value.trim()}» не входит в перечисление поля «${def.name}» (допустимые: ${(def.enumOptions ?? []).join(', ')})`;
    }
    return c.error;
  }
  // A card someone holds already makes a new person's row fail; an update of that person may keep it.
  if (cardOwner && !s.matchByCard && !s.externalIdField) {
    for (const code of codes) if (cardOwner(code) !== undefined) return `Карта ${code} уже принадлежит другой персоне`;
  }
  return undefined;
}

/** Whether a row holds text a decoder could not read (a replacement character anywhere). */
export function unreadable(row: ImportRow): boolean {
  if (hasUnreadable(row.displayName)) return true;
  if ((row.cards ?? []).some(hasUnreadable)) return true;
  return Object.entries(row.fields ?? {}).some(([k, v]) => hasUnreadable(k) || hasUnreadable(v));
}

/** How many rows go in one request: small enough for the progress to move, large enough to be quick. */
export const PART_ROWS = 500;

export interface ImportProgress {
  done: number;
  total: number;
  result: ImportResult;
}

/**
 * Sends `rows` in parts of `PART_ROWS`, in order; the row results carry their index in `rows`.
 * `send` is the import route. A part the server refuses as a whole (a request-level error: rights,
 * field plan, template) stops the import with that error; the parts before it stay imported.
 */
export async function importInParts(
  rows: readonly ImportRow[],
  options: ImportOptions,
  send: (body: { rows: ImportRow[]; options: ImportOptions }, signal: AbortSignal) => Promise<ImportResult>,
  onProgress: (p: ImportProgress) => void,
  signal: AbortSignal,
  part = PART_ROWS,
): Promise<ImportResult> {
  const total: ImportResult = { created: 0, updated: 0, skipped: 0, errors: 0, identifiersCreated: 0, fieldsCreated: 0, rows: [] };
  for (let from = 0; from < rows.length; from += part) {
    if (signal.aborted) throw new DOMException('aborted', 'AbortError');
    // A row with unreadable text is never sent: it fails here with the reason.
    const indices: number[] = [];
    const own: ImportRowResult[] = [];
    for (let i = from; i < Math.min(rows.length, from + part); i++) {
      if (unreadable(rows[i]!)) own.push({ index: i, status: 'error', message: t('imp.unreadable') });
      else indices.push(i);
    }
    const r = indices.length ? await send({ rows: indices.map((i) => rows[i]!), options }, signal) : undefined;
    if (r) {
      total.created += r.created;
      total.updated += r.updated;
      total.skipped += r.skipped;
      total.errors += r.errors;
      total.identifiersCreated += r.identifiersCreated;
      total.fieldsCreated += r.fieldsCreated;
    }
    total.errors += own.length;
    const got = [...(r?.rows ?? []).map((x) => ({ ...x, index: indices[x.index] ?? x.index + from })), ...own];
    total.rows.push(...got.sort((a, b) => a.index - b.index));
    onProgress({ done: Math.min(rows.length, from + part), total: rows.length, result: total });
  }
  return total;
}

/** The words of a row's outcome. */
export function outcomeText(r: ImportRowResult): string {
  if (r.status === 'error') return r.message ?? '';
  return t(r.status === 'created' ? 'imp.created' : 'imp.updated');
}
