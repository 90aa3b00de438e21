// What the pass pages share: their tabs and the choice of a person by name.
import type { JSX } from 'preact';
import { useMemo, useState } from 'preact/hooks';
import * as persons from '../../core/endpoints/persons';
import { t } from '../../core/i18n';
import { SectionTabs } from '../../ui/Tabs';
import type { PersonIndex } from '../persons/shared';

export function PassesTabs(): JSX.Element {
  return (
    <SectionTabs
      label="nav.passes"
      tabs={[
        ['passes', 'nav.passes'],
        ['pass.templates', 'nav.passTemplates'],
      ]}
    />
  );
}

/** A person found by a part of the name: the first matches, each a button. */
export function PersonPicker(p: { index: PersonIndex; onPick: (personId: number) => void; id?: string }): JSX.Element {
  const [q, setQ] = useState('');
  const found = useMemo(() => {
    const needle = q.trim().toLowerCase();
    if (!needle) return [];
    const out: persons.Person[] = [];
    for (let i = 0; i < p.index.list.length && out.length < 10; i++) {
      const x = p.index.list[i]!;
      if (x.state === 'active' && p.index.names[i]!.includes(needle)) out.push(x);
    }
    return out;
  }, [q, p.index]);
  return (
    <div class="person-picker" id={p.id ?? 'person-picker'}>
      <input type="search" placeholder={t('persons.byName')} aria-label={t('persons.byName')} value={q} onInput={(e) => setQ((e.target as HTMLInputElement).value)} />
      <ul class="plain">
        {found.map((x) => (
          <li key={x.personId}>
            <button type="button" class="link" data-person={x.personId} onClick={() => p.onPick(x.personId)}>
              {persons.personName(x)}
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}
