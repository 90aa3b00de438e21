// The options of a choice: a thing per option, its value and its label, after an optional "none".
import type { JSX } from 'preact';

export function Options<T>(p: { items: readonly T[]; value: (x: T) => string | number; label: (x: T) => string; none?: string }): JSX.Element {
  return (
    <>
      {p.none !== undefined ? <option value="">{p.none}</option> : null}
      {p.items.map((x) => (
        <option key={p.value(x)} value={p.value(x)}>
          {p.label(x)}
        </option>
      ))}
    </>
  );
}
