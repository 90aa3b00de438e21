// Card codes as the site writes them and as the system stores them.
//
// A card is stored under one form: lower-case hexadecimal, leading zeros removed, then padded with
// "0" to at least 8 digits and an even number of them; that is the form a reader reports and the
// bulk import stores. Operators write codes as their cards and lists print them, in decimal or in
// hexadecimal ("auto" tells them apart: a "0x" prefix or a letter a–f means hexadecimal). The
// card form shows the stored form before it saves, and the import's preview gives each row the
// server's own refusal of a code it cannot read.
import { t } from './i18n';

export type CardFormat = '' | 'auto' | 'dec' | 'hex';
export const CARD_FORMATS: readonly CardFormat[] = ['auto', 'dec', 'hex'];

export type CardCode = { ok: true; code: string; decimal: string } | { ok: false; error: string };

const MAX_U64 = (1n << 64n) - 1n;

/** The stored form of `raw` read as `format`, with its decimal value; or why it cannot be read. */
export function normalizeCardCode(raw: string, format: string = 'auto'): CardCode {
  let code = raw.trim().toLowerCase();
  if (code === '') return { ok: false, error: t('card.empty') };
  let prefixed = false;
  if (code.startsWith('0x')) {
    prefixed = true;
    code = code.slice(2);
    if (code === '') return { ok: false, error: t('card.empty') };
  }
  const letters = /[a-f]/.test(code);
  const f = format.trim();
  let hex: boolean;
  if (f === '' || f === 'auto') hex = prefixed || letters;
  else if (f === 'dec') {
    if (prefixed || letters) return { ok: false, error: t('card.notDecimal', { code: quote(raw) }) };
    hex = false;
  } else if (f === 'hex') hex = true;
  else return { ok: false, error: t('card.unknownFormat', { format: quote(format) }) };

  let digits: string;
  if (hex) {
    if (!/^[0-9a-f]+$/.test(code)) return { ok: false, error: t('card.invalid', { code: quote(raw) }) };
    digits = code;
  } else {
    if (!/^[0-9]+$/.test(code)) return { ok: false, error: t('card.invalid', { code: quote(raw) }) };
    const n = BigInt(code);
    if (n > MAX_U64) return { ok: false, error: t('card.tooLong', { code: quote(raw) }) };
    digits = n.toString(16);
  }
  digits = digits.replace(/^0+/, '') || '0';
  while (digits.length < 8 || digits.length % 2 !== 0) digits = `0${digits}`;
  return { ok: true, code: digits, decimal: BigInt(`0x${digits}`).toString(10) };
}

/** A text in double quotes with backslash escapes, as the server quotes the code it refuses. */
function quote(s: string): string {
  return JSON.stringify(s);
}
