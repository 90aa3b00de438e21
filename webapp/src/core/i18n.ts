// The one place operator-facing texts come from.
//
// Every text the application shows (labels, messages, units, the names of states) is an entry of
// a catalogue, looked up by key with `t`. The Russian catalogue (i18n/ru.ts) is the interface's
// language and the reference: its keys are the type `TextKey`, so a missing or misspelt key is a
// type error, and another language is another object of type `Catalogue` handed to
// `setCatalogue`. Texts that come from the server (journal summaries, labels, names) are shown as
// they are and never pass through here, except the server's error messages that `serverText`
// knows how to say in the catalogue's language.
//
// An entry is a text with `{name}` placeholders, or the plural forms of a count ({n}) in the
// categories of Intl.PluralRules for the catalogue's locale.
import { ru, serverErrorsRu } from '../i18n/ru';

export type PluralEntry = { one: string; few?: string; many?: string; other: string };
export type Entry = string | PluralEntry;
export type TextKey = keyof typeof ru;
export type Catalogue = { locale: string; texts: Record<TextKey, Entry>; serverErrors: Record<string, string> };
export type Params = Record<string, string | number>;


let current: Catalogue = { locale: 'ru-RU', texts: ru, serverErrors: serverErrorsRu };
let plurals = new Intl.PluralRules(current.locale);

export function setCatalogue(c: Catalogue): void {
  current = c;
  plurals = new Intl.PluralRules(c.locale);
}

export function locale(): string {
  return current.locale;
}

function fill(text: string, params?: Params): string {
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}

/** The catalogue's text for `key`, placeholders filled from `params` (`n` picks a plural form). */
export function t(key: TextKey, params?: Params): string {
  const entry = current.texts[key];
  if (entry === undefined) return key;
  if (typeof entry === 'string') return fill(entry, params);
  const n = Number(params?.n ?? 0);
  const form = plurals.select(n) as keyof PluralEntry;
  return fill(entry[form] ?? entry.other, params);
}

/** Whether `key` names an entry (for keys built at run time, such as state names). */
export function hasText(key: string): key is TextKey {
  return Object.prototype.hasOwnProperty.call(current.texts, key);
}

/** `t` for a key built at run time; `fallback` when the catalogue has no such entry. */
export function tOr(key: string, fallback: string, params?: Params): string {
  return hasText(key) ? t(key, params) : fallback;
}

let patterns: { of: Catalogue; list: { re: RegExp; names: string[]; text: string }[] } | null = null;

/** The catalogue's server messages with `{name}` placeholders, as patterns that capture them. */
function messagePatterns(): { re: RegExp; names: string[]; text: string }[] {
  if (patterns?.of !== current) {
    const list = Object.entries(current.serverErrors)
      .filter(([k]) => /\{\w+\}/.test(k))
      .map(([k, text]) => {
        const names: string[] = [];
        const body = k
          .split(/(\{\w+\})/)
          .map((part) => {
            const ph = /^\{(\w+)\}$/.exec(part);
            if (!ph) return part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
            names.push(ph[1]!);
            return '(.+?)';
          })
          .join('');
        return { re: new RegExp(`^${body}$`, 's'), names, text };
      });
    patterns = { of: current, list };
  }
  return patterns.list;
}

/**
 * A server error message in the catalogue's language where the catalogue knows it (messages are
 * matched whole, then against the catalogue's messages with `{name}` placeholders, then by their
 * beginning up to a colon); otherwise the server's own text.
 */
export function serverText(message: string): string {
  const m = message.trim();
  const known = current.serverErrors[m];
  if (known) return known;
  for (const p of messagePatterns()) {
    const hit = p.re.exec(m);
    if (hit) return fill(p.text, Object.fromEntries(p.names.map((n, i) => [n, hit[i + 1]!])));
  }
  const colon = m.indexOf(':');
  if (colon > 0) {
    const head = current.serverErrors[m.slice(0, colon)];
    if (head) return head + m.slice(colon);
  }
  return m;
}
