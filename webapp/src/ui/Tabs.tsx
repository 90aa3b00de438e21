// The tabs of a section: its pages by route name, each offered only to an operator who may open it.
import type { JSX } from 'preact';
import { t, type TextKey } from '../core/i18n';
import { current, linkIf } from '../core/router';
import { can } from '../core/session';

export function SectionTabs(p: { label: TextKey; tabs: readonly (readonly [route: string, title: TextKey])[] }): JSX.Element {
  const here = current.value?.def.name;
  return (
    <nav class="tabs" aria-label={t(p.label)}>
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
