// CSV as lists of persons come: UTF-8 (a byte-order mark is dropped), fields separated by ";", ","
// or a tab, quoted with double quotes ("" inside a quoted field is one quote), lines ending in LF
// or CRLF; a quoted field may span lines. And the file a page writes for the operator to save.

/** The encodings a file is read in: UTF-8, or Windows-1251 (what office tools here export). */
export type Encoding = 'utf-8' | 'windows-1251';
export const ENCODINGS: readonly Encoding[] = ['utf-8', 'windows-1251'];

/** The text of a file's bytes in `encoding`; null when they are not valid UTF-8 (never a replacement character). */
export function decodeBytes(bytes: Uint8Array, encoding: Encoding): string | null {
  if (encoding === 'utf-8') {
    try {
      return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    } catch {
      return null;
    }
  }
  // Every byte has a character in Windows-1251 but 0x98, which no text holds.
  const text = new TextDecoder('windows-1251').decode(bytes);
  return text.includes('\ufffd') ? null : text;
}

/** Whether a text holds a replacement character: what a decoder puts for bytes it could not read. */
export function hasUnreadable(text: string): boolean {
  return text.includes('\ufffd');
}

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
  const n = s.length;
  let i = 0;
  let line = 1;
  // Fields are cut out of the text whole; only a quoted field with a doubled quote is built up.
  while (i < n) {
    const start = line;
    const fields: string[] = [];
    for (;;) {
      let field: string;
      if (s[i] === '"') {
        let parts = '';
        let from = ++i;
        for (;;) {
          const q = s.indexOf('"', i);
          if (q < 0) {
            parts += s.slice(from);
            i = n;
            break;
          }
          if (s[q + 1] === '"') {
            parts += s.slice(from, q + 1);
            i = from = q + 2;
            continue;
          }
          parts += s.slice(from, q);
          i = q + 1;
          break;
        }
        for (let k = 0; k < parts.length; k++) if (parts.charCodeAt(k) === 10) line++;
        // Anything after the closing quote up to the delimiter belongs to the field too.
        let end = i;
        while (end < n && s[end] !== delimiter && s[end] !== '\n' && s[end] !== '\r') end++;
        field = parts + s.slice(i, end);
        i = end;
      } else {
        let end = i;
        while (end < n && s[end] !== delimiter && s[end] !== '\n' && s[end] !== '\r') end++;
        field = s.slice(i, end);
        i = end;
      }
      fields.push(field);
      if (i < n && s[i] === delimiter) {
        i++;
        continue;
      }
      break;
    }
    if (s[i] === '\r') i++;
    if (s[i] === '\n') i++;
    if (fields.length > 1 || fields[0] !== '') out.push({ fields, line: start });
    line++;
  }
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
