// What the persons pages share: the section's tabs, the person list read once per tab (the API
// answers every person at once, so the list is searched and paged in the browser), the field
// definitions, and a value input that takes what its field holds.
import type { JSX } from 'preact';
import * as persons from '../../core/endpoints/persons';
import { t } from '../../core/i18n';
import { inputKind } from '../../core/personFields';
import { SectionTabs } from '../../ui/Tabs';

export function PersonsTabs(): JSX.Element {
  return (
    <SectionTabs
      label="nav.persons"
      tabs={[
        ['persons', 'nav.persons'],
        ['import', 'nav.import'],
        ['fields', 'nav.fields'],
      ]}
    />
  );
}

export interface PersonIndex {
  list: persons.Person[];
  byId: Map<number, persons.Person>;
  /** Lower-cased names, by the list's order, for the name search. */
  names: string[];
  at: number;
}

let cached: Promise<PersonIndex> | null = null;

/** Every person, read once and kept until `invalidatePersons` (a change made here) or `force`. */
export function loadPersons(signal?: AbortSignal, force = false): Promise<PersonIndex> {
  if (force) cached = null;
  if (!cached) {
    const p = persons.listPersons({ signal }).then((list) => {
      const l = list ?? [];
      return { list: l, byId: new Map(l.map((x) => [x.personId, x])), names: l.map((x) => persons.personName(x).toLowerCase()), at: Date.now() };
    });
    cached = p;
    p.catch(() => {
      if (cached === p) cached = null;
    });
  }
  return cached;
}

export function invalidatePersons(): void {
  cached = null;
}

let defsCached: Promise<persons.FieldDefinition[]> | null = null;

/** The custom field definitions, read once per tab (and again after a change on the fields page). */
export function loadDefinitions(signal?: AbortSignal, force = false): Promise<persons.FieldDefinition[]> {
  if (force) defsCached = null;
  if (!defsCached) {
    const p = persons.listFieldDefinitions({ signal }).then((l) => l ?? []);
    defsCached = p;
    p.catch(() => {
      if (defsCached === p) defsCached = null;
    });
  }
  return defsCached;
}

export function invalidateDefinitions(): void {
  defsCached = null;
}

/** An input for a value of `def`: a choice for an enum, a number for an integer, yes or no for a boolean. */
export function FieldInput(p: {
  id: string;
  def: Pick<persons.FieldDefinition, 'dataType' | 'enumOptions' | 'name'>;
  value: string;
  onInput: (v: string) => void;
  invalid?: boolean;
  describedBy?: string;
  label?: string;
}): JSX.Element {
  const kind = inputKind(p.def.dataType);
  const common = {
    id: p.id,
    'aria-invalid': p.invalid || undefined,
    'aria-describedby': p.describedBy,
    'aria-label': p.label,
    'data-kind': kind,
  };
  if (kind === 'choice' || kind === 'yesno') {
    const options = kind === 'choice' ? (p.def.enumOptions ?? []).map((o) => ({ value: o, label: o })) : [
      { value: 'true', label: t('adm.yes') },
      { value: 'false', label: t('adm.no') },
    ];
    return (
      <select {...common} value={p.value} onChange={(e) => p.onInput((e.target as HTMLSelectElement).value)}>
        <option value="">{t('adm.notSet')}</option>
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    );
  }
  return (
    <input
      {...common}
      type={(kind === 'number' ? 'number' : 'text') as 'text'}
      step={kind === 'number' ? 1 : undefined}
      value={p.value}
      onInput={(e) => p.onInput((e.target as HTMLInputElement).value)}
    />
  );
}
