// The tag prefixes that bind rules to access objects, as the policies page and the object editor
// explain them.
import type { JSX } from 'preact';
import { t, type TextKey } from '../../core/i18n';

/** Each prefix as the operator types it (a code, shown as one) beside what it binds. */
export function TagPrefixes(p: { prefixes: readonly string[] }): JSX.Element {
  return (
    <ul class="plain hint tag-prefixes">
      {p.prefixes.map((x) => (
        <li key={x}>
          <code>{x}</code> — {t(`pol.prefix.${x.replace(/:$/, '')}` as TextKey)}
        </li>
      ))}
    </ul>
  );
}
