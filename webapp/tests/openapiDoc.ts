// The API descriptions of docs_site/ (openapi-*.yaml) read into plain values, for the tests that
// compare the application with them. Reads the YAML the files are written in: block mappings and
// sequences, one-line flow collections ({ a: 1 }, [x, y]), plain and quoted scalars and block
// scalars (>, |); no anchors, tags or documents.
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';

export type Yaml = null | boolean | number | string | Yaml[] | { [key: string]: Yaml };

export const DOCS_DIR = process.env.ACS_DOCS_SITE ?? path.resolve(__dirname, '../../docs_site');

/** The description files, by name ("openapi-hw-v1.yaml"). */
export function descriptionFiles(): string[] {
  return readdirSync(DOCS_DIR).filter((n) => /^openapi-.*\.yaml$/.test(n));
}

const cache = new Map<string, Yaml>();

/** One description file, read. */
export function description(file: string): Yaml {
  let doc = cache.get(file);
  if (doc === undefined) {
    doc = parseYaml(readFileSync(path.join(DOCS_DIR, file), 'utf8'));
    cache.set(file, doc);
  }
  return doc;
}

function scalar(text: string): Yaml {
  const s = text.trim();
  if (s.startsWith('"')) return JSON.parse(s) as string;
  if (s.startsWith("'")) return s.slice(1, -1).replace(/''/g, "'");
  if (s === '' || s === '~' || s === 'null') return null;
  if (s === 'true') return true;
  if (s === 'false') return false;
  if (/^[-+]?(\d+(\.\d*)?|\.\d+)([eE][-+]?\d+)?$/.test(s)) return Number(s);
  if (/^0x[0-9a-fA-F]+$/.test(s)) return Number(s);
  return s;
}

/** The text before a comment (" #" outside quotes). */
function uncomment(line: string): string {
  let quote = '';
  for (let i = 0; i < line.length; i++) {
    const c = line[i]!;
    if (quote) {
      if (c === '\\' && quote === '"') i++;
      else if (c === quote) quote = '';
    } else if (c === '"' || c === "'") {
      if (i === 0 || /[\s:[{,-]/.test(line[i - 1]!)) quote = c;
    } else if (c === '#' && (i === 0 || /\s/.test(line[i - 1]!))) return line.slice(0, i).trimEnd();
  }
  return line.trimEnd();
}

/** A one-line flow value: `{ a: 1, b: [x, "y"] }`, `[a, b]` or a scalar. */
function flow(text: string): Yaml {
  let i = 0;
  const ws = () => {
    while (i < text.length && /\s/.test(text[i]!)) i++;
  };
  const atom = (stops: string): string => {
    const start = i;
    if (text[i] === '"' || text[i] === "'") {
      const q = text[i++];
      while (i < text.length && text[i] !== q) i += text[i] === '\\' && q === '"' ? 2 : 1;
      i++;
      return text.slice(start, i);
    }
    while (i < text.length && !stops.includes(text[i]!) && !(text[i] === ':' && /[\s,}\]]/.test(text[i + 1] ?? ' '))) i++;
    return text.slice(start, i);
  };
  const value = (): Yaml => {
    ws();
    if (text[i] === '{') {
      i++;
      const out: { [k: string]: Yaml } = {};
      for (;;) {
        ws();
        if (text[i] === '}') return i++, out;
        const k = scalar(atom(',}'));
        ws();
        let v: Yaml = null;
        if (text[i] === ':') {
          i++;
          v = value();
        }
        out[String(k)] = v;
        ws();
        if (text[i] === ',') i++;
      }
    }
    if (text[i] === '[') {
      i++;
      const out: Yaml[] = [];
      for (;;) {
        ws();
        if (text[i] === ']') return i++, out;
        out.push(value());
        ws();
        if (text[i] === ',') i++;
      }
    }
    return scalar(atom(',}]'));
  };
  return value();
}

interface Line {
  indent: number;
  text: string;
}

export function parseYaml(source: string): Yaml {
  const raw = source.split('\n');
  let at = 0;

  /** A block scalar's text: the lines indented deeper than `indent`. */
  const blockScalar = (indicator: string, indent: number): string => {
    const lines: string[] = [];
    while (at < raw.length) {
      const l = raw[at]!;
      if (l.trim() !== '' && l.length - l.trimStart().length <= indent) break;
      lines.push(l);
      at++;
    }
    while (lines.length && lines[lines.length - 1]!.trim() === '') lines.pop();
    const cut = Math.min(...lines.filter((l) => l.trim()).map((l) => l.length - l.trimStart().length));
    const body = lines.map((l) => l.slice(cut));
    const text = indicator.startsWith('|') ? body.join('\n') : body.join('\n').replace(/([^\n])\n(?=[^\n ])/g, '$1 ');
    return indicator.endsWith('-') ? text : `${text}\n`;
  };

  /** The next line that holds something, without moving past it. */
  const peek = (): Line | null => {
    while (at < raw.length) {
      const t = uncomment(raw[at]!);
      if (t.trim() === '') {
        at++;
        continue;
      }
      return { indent: t.length - t.trimStart().length, text: t.trim() };
    }
    return null;
  };

  /** What follows a "key:" or "- ": an inline value, a block scalar, or a nested block. */
  const valueAfter = (rest: string, indent: number): Yaml => {
    if (/^[>|][-+]?$/.test(rest)) return blockScalar(rest, indent);
    if (rest !== '') {
      let text = rest;
      // A plain scalar continued on deeper lines.
      while (!/^["'{[]/.test(rest)) {
        const n = peek();
        if (!n || n.indent <= indent) break;
        text += ` ${n.text}`;
        at++;
      }
      return /^[{[]/.test(text) ? flow(text) : scalar(text);
    }
    const n = peek();
    if (!n || n.indent < indent || (n.indent === indent && !n.text.startsWith('- '))) return null;
    return block(n.indent);
  };

  const block = (indent: number): Yaml => {
    const first = peek();
    if (first && (first.text.startsWith('- ') || first.text === '-')) {
      const out: Yaml[] = [];
      for (let n = peek(); n && n.indent === indent && (n.text.startsWith('- ') || n.text === '-'); n = peek()) {
        const rest = n.text.slice(1).trim();
        const key = /^([^\s"'{[][^:]*|"[^"]*"|'[^']*'):(\s|$)/.exec(rest);
        if (key) {
          // "- key: value" opens a mapping indented at the key.
          raw[at] = `${' '.repeat(indent + 2)}${rest}`;
          out.push(block(indent + 2));
        } else {
          at++;
          out.push(valueAfter(rest, indent));
        }
      }
      return out;
    }
    const out: { [k: string]: Yaml } = {};
    for (let n = peek(); n && n.indent === indent && !n.text.startsWith('- '); n = peek()) {
      const m = /^("[^"]*"|'[^']*'|[^:]+?):(?:\s+(.*))?$/.exec(n.text);
      if (!m) throw new Error(`yaml: line ${at + 1}: no key in "${n.text}"`);
      at++;
      out[String(scalar(m[1]!))] = valueAfter((m[2] ?? '').trim(), indent);
    }
    return out;
  };

  const doc = block(0);
  const rest = peek();
  if (rest) throw new Error(`yaml: line ${at + 1}: not read: "${rest.text}"`);
  return doc;
}

/** The value at a JSON pointer ("#/components/schemas/Device"), following nothing. */
export function pointer(doc: Yaml, ref: string): Yaml | undefined {
  let v: Yaml | undefined = doc;
  for (const part of ref.replace(/^#\//, '').split('/')) {
    const key = part.replace(/~1/g, '/').replace(/~0/g, '~');
    if (v === null || typeof v !== 'object' || Array.isArray(v)) return undefined;
    v = v[key];
  }
  return v;
}

/** `v`, or what its "$ref" names in the same file. */
export function deref(doc: Yaml, v: Yaml | undefined): Yaml | undefined {
  for (let i = 0; i < 20 && v && typeof v === 'object' && !Array.isArray(v) && typeof v.$ref === 'string'; i++) v = pointer(doc, v.$ref);
  return v;
}
