// What the pass pages share: their tabs and the choice of a person by name.
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import * as persons from '../../core/endpoints/persons';
import { t } from '../../core/i18n';
import { queryPersons } from '../../core/personsSource';
import { ErrorNote } from '../../ui/common';
import { useResource } from '../../ui/resource';
import { SectionTabs } from '../../ui/Tabs';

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

/** A person found by a part of the name: the first active ones that match, each a button. */
export function PersonPicker(p: { onPick: (personId: number) => void; id?: string }): JSX.Element {
  const [q, setQ] = useState('');
  const found = useResource(
    (signal) => (q.trim() ? queryPersons({ name: q, state: 'active', offset: 0, limit: 10 }, signal).then((x) => x.rows) : Promise.resolve([])),
    [q],
  );
  return (
    <div class="person-picker" id={p.id ?? 'person-picker'}>
      <input type="search" placeholder={t('persons.byName')} aria-label={t('persons.byName')} value={q} onInput={(e) => setQ((e.target as HTMLInputElement).value)} />
      {found.error ? <ErrorNote error={found.error} /> : null}
      <ul class="plain">
        {(found.data ?? []).map((x) => (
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
