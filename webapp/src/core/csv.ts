// CSV as lists of persons come: UTF-8 (a byte-order mark is dropped), fields separated by ";", ","
// or a tab, quoted with double quotes ("" inside a quoted field is one quote), lines ending in LF
// or CRLF; a quoted field may span lines. And the file a page writes for the operator to save.

export type Delimiter = ';' | ',' | '\t';
export const DELIMITERS: readonly Delimiter[] = [';', ',', '\t'];

/** The delimiter the first line uses most, outside quotes (";" when none). */
export function guessDelimiter(text: string): Delimiter {
  const line = firstLine(text);
  let best: Delimiter = ';';
  let most = 0;
  for (const d of DELIMITERS) {
    let n = 0;
    let quoted = false;
    for (const ch of line) {
      if (ch === '"') quoted = !quoted;
      else if (ch === d && !quoted) n++;
    }
    if (n > most) {
      most = n;
      best = d;
    }
  }
  return best;
}

function firstLine(text: string): string {
  const end = text.search(/\r?\n/);
  return end < 0 ? text : text.slice(0, end);
}

/** The records of `text`; each record keeps the line it starts on (from 1). Blank lines are skipped. */
export function parseCsv(text: string, delimiter: Delimiter): { fields: string[]; line: number }[] {
  const s = text.charCodeAt(0) === 0xfeff ? text.slice(1) : text;
  const out: { fields: string[]; line: number }[] = [];
  let fields: string[] = [];
  let field = '';
  let quoted = false;
  let line = 1;
  let start = 1;
  let any = false;
  const endRecord = () => {
    fields.push(field);
    if (any || fields.length > 1 || field !== '') out.push({ fields, line: start });
    fields = [];
    field = '';
    any = false;
  };
  for (let i = 0; i < s.length; i++) {
    const ch = s[i]!;
    if (quoted) {
      if (ch === '"') {
        if (s[i + 1] === '"') {
          field += '"';
          i++;
        } else quoted = false;
      } else {
        if (ch === '\n') line++;
        field += ch;
      }
      continue;
    }
    if (ch === '"' && field === '') {
      quoted = true;
      any = true;
    } else if (ch === delimiter) {
      fields.push(field);
      field = '';
      any = true;
    } else if (ch === '\n' || ch === '\r') {
      if (ch === '\r' && s[i + 1] === '\n') i++;
      endRecord();
      line++;
      start = line;
    } else field += ch;
  }
  if (field !== '' || fields.length || any) endRecord();
  return out;
}

/** One CSV line of `values` with `delimiter`, quoting where needed. */
export function csvLine(values: readonly (string | number | undefined)[], delimiter: Delimiter = ';'): string {
  return values
    .map((v) => {
      const s = v === undefined ? '' : String(v);
      return /["\r\n]/.test(s) || s.includes(delimiter) ? `"${s.replace(/"/g, '""')}"` : s;
    })
    .join(delimiter);
}

/** A CSV file of `rows` (the first the header) as the operator's spreadsheet opens it: UTF-8 with a byte-order mark. */
export function csvFile(rows: readonly (readonly (string | number | undefined)[])[], delimiter: Delimiter = ';'): Blob {
  return new Blob(['\ufeff' + rows.map((r) => csvLine(r, delimiter)).join('\r\n') + '\r\n'], { type: 'text/csv;charset=utf-8' });
}
