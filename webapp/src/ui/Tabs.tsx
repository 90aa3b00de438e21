// The tabs of a section: a link to each page of it that the operator may open, the page shown
// marked as current.
import type { JSX } from 'preact';
import { t, type TextKey } from '../core/i18n';
import { current, linkIf } from '../core/router';
import { can } from '../core/session';

export function Tabs(p: { label: string; tabs: readonly (readonly [string, TextKey])[] }): JSX.Element {
  const here = current.value?.def.name;
  return (
    <nav class="tabs" aria-label={p.label}>
      {p.tabs.map(([name, title]) => {
        const link = linkIf(name, can);
        return link ? (
          <a key={name} href={link} data-tab={name} aria-current={here === name ? 'page' : undefined}>
            {t(title)}
          </a>
        ) : null;
      })}
    </nav>
  );
}
