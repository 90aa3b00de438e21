// The rights of a role or an operator as a grid: one row per area, grouped by domain, one column
// per level. An area holds at most one level (a level grants the lower ones of its area); levels
// an area does not offer are not offered, and levels above the editor's own are shown but not
// offered (nobody may grant a right they do not hold).
import type { JSX } from 'preact';
import type { RegistryEntry } from '../core/endpoints/operators';
import { t, tOr } from '../core/i18n';
import { grants } from '../core/rights';

export const LEVELS = ['read', 'issue_tpl', 'add', 'full'] as const;

export interface Area {
  domain: string;
  area: string;
  title: string;
  levels: Map<string, RegistryEntry>;
}

/** The registry's areas in its order, each with the levels it offers. */
export function areasOf(registry: readonly RegistryEntry[]): Area[] {
  const out = new Map<string, Area>();
  for (const e of registry) {
    let a = out.get(e.area);
    if (!a) {
      const title = (e.titleRu ?? e.area).split(' — ')[0] ?? e.area;
      a = { domain: e.domain, area: e.area, title, levels: new Map() };
      out.set(e.area, a);
    }
    a.levels.set(e.level, e);
  }
  return [...out.values()];
}

/** The level `keys` hold in an area (the highest), or "". */
export function levelIn(keys: readonly string[], a: Area): string {
  let best = '';
  let rank = 0;
  for (const [level, e] of a.levels) {
    if (keys.includes(e.key) && e.rank > rank) {
      best = level;
      rank = e.rank;
    }
  }
  return best;
}

/** `keys` with the level of area `a` set to `level` ("" for none). */
export function withLevel(keys: readonly string[], a: Area, level: string): string[] {
  const others = keys.filter((k) => ![...a.levels.values()].some((e) => e.key === k));
  const e = a.levels.get(level);
  return (e ? [...others, e.key] : others).sort();
}

export function RightsGrid(p: {
  id: string;
  registry: readonly RegistryEntry[];
  value: readonly string[];
  /**
   * Takes the change as a function of the rights it applies to: clicks may come faster than the
   * grid is drawn again, and each must apply to the rights the one before it left.
   */
  onChange?: (change: (keys: readonly string[]) => string[]) => void;
  /** The editor's own rights: levels beyond them are not offered. */
  own?: readonly string[];
  /** Rights held otherwise (a role's, beside an operator's own): shown, not editable. */
  inherited?: readonly string[];
}): JSX.Element {
  const areas = areasOf(p.registry);
  let domain = '';
  const rows: JSX.Element[] = [];
  for (const a of areas) {
    if (a.domain !== domain) {
      domain = a.domain;
      rows.push(
        <tr key={`d-${domain}`} class="domain-row">
          <th scope="rowgroup" colSpan={LEVELS.length + 2}>
            {tOr(`rights.domain.${domain}`, domain)}
          </th>
        </tr>,
      );
    }
    const held = levelIn(p.value, a);
    const inherited = p.inherited ? levelIn(p.inherited, a) : '';
    rows.push(
      <tr key={a.area} data-area={a.area} data-level={held}>
        <th scope="row">{a.title}</th>
        <td>
          <label class="cell">
            <input
              type="radio"
              name={`${p.id}-${a.area}`}
              value=""
              checked={held === ''}
              disabled={!p.onChange}
              onChange={() => p.onChange?.((keys) => withLevel(keys, a, ''))}
              aria-label={`${a.title}: ${t('rights.none')}`}
            />
          </label>
        </td>
        {LEVELS.map((level) => {
          const e = a.levels.get(level);
          if (!e) return <td key={level} class="muted">—</td>;
          const mayGrant = !p.own || grants(p.own, e.key);
          return (
            <td key={level} title={e.descriptionRu} class={inherited && a.levels.get(inherited)!.rank >= e.rank ? 'inherited' : undefined}>
              <label class="cell">
                <input
                  type="radio"
                  name={`${p.id}-${a.area}`}
                  value={level}
                  data-key={e.key}
                  checked={held === level}
                  disabled={!p.onChange || !mayGrant}
                  onChange={() => p.onChange?.((keys) => withLevel(keys, a, level))}
                  aria-label={`${a.title}: ${t(`rights.level.${level}`)}`}
                />
              </label>
            </td>
          );
        })}
      </tr>,
    );
  }
  return (
    <table class="data compact rights" id={p.id}>
      <thead>
        <tr>
          <th scope="col">{t('rights.area')}</th>
          <th scope="col">{t('rights.none')}</th>
          {LEVELS.map((l) => (
            <th scope="col" key={l}>
              {t(`rights.level.${l}`)}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>{rows}</tbody>
    </table>
  );
}
