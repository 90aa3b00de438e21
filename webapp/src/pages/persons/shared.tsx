// What the persons pages share: the section's tabs, the names of a few persons by id, the field
// definitions read once per tab, and a value input that takes what its field holds. The whole
// person list is searched in its worker (core/personsSource.ts).
import type { JSX } from 'preact';
import * as persons from '../../core/endpoints/persons';
import { t, tOr } from '../../core/i18n';
import { inputKind } from '../../core/personFields';
import { SectionTabs } from '../../ui/Tabs';
import { Options } from '../../ui/Options';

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

/** The persons with these ids, read one by one (for the few names a page shows). */
export async function personsById(ids: readonly number[], signal?: AbortSignal): Promise<Map<number, persons.Person>> {
  const unique = [...new Set(ids.filter((x) => x > 0))];
  const got = await Promise.all(unique.map((personId) => persons.getPerson({ params: { personId }, signal }).catch(() => null)));
  return new Map(got.filter((x): x is persons.Person => !!x).map((x) => [x.personId, x]));
}

export { invalidatePersonList as invalidatePersons } from '../../core/personsSource';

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
        <Options items={options} value={(o) => o.value} label={(o) => o.label} none={t('adm.notSet')} />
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

/** A person's kind in words ("person" is an employee); a kind of the site's own as it is written. */
export function kindWord(kind: string | undefined): string {
  return kind ? tOr(`persons.kindOf.${kind}`, kind) : '';
}
