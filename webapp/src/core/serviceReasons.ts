// The reasons the OSDP line service gives in its own (English) words, as an operator reads them:
// the route changes and stops it journals, a speed repair refused on a split ring line, and the
// key installs that failed (the device's `lastKeysetError` and the journal's key-install alarm). A reason the catalogue has no words for
// is shown as the service gave it.
import { t, type TextKey } from './i18n';

/** Reasons given as they are. */
const WHOLE: Record<string, TextKey> = {
  route_confirmed: 'reason.routeConfirmed',
  reconcile: 'reason.reconcile',
  signal: 'reason.signal',
  line_split_broadcast_forbidden: 'reason.splitBroadcast',
  'invalid pending key format': 'reason.keyFormat',
  'timeout waiting for secure restart': 'reason.secureRestartTimeout',
  'the reader takes neither the new key nor the default key: it holds another key': 'reason.otherKey',
  'keyset not sent: the device was not ready for it': 'reason.keyNotReady',
  'keyset dropped before it was sent': 'reason.keyDropped',
  "keyset not sent: the frame exceeds the device's receive buffer": 'reason.keyTooLong',
};

/** Reasons with a detail of their own: the detail is kept as it came. */
const WITH_DETAIL: [RegExp, TextKey][] = [
  [/^keyset refused by the device \(NAK (\d+)\)$/, 'reason.keyRefused'],
  [/^the new key cannot be kept in the secret store: (.*)$/s, 'reason.keyNotStoredInSecrets'],
  [/^the new key cannot be kept: (.*)$/s, 'reason.keyNotStored'],
];

/** The catalogue's words for a reason of the OSDP line service; undefined when it has none. */
export function serviceReasonWords(reason: string): string | undefined {
  const r = reason.trim();
  const whole = WHOLE[r];
  if (whole) return t(whole);
  for (const [re, key] of WITH_DETAIL) {
    const m = re.exec(r);
    if (m) return t(key, { detail: m[1] ?? '' });
  }
  return undefined;
}
