// The person list as the persons pages search and page it: the permissions API answers every
// person at once (no paging, no search by name), so the list is held in one index, searched by a
// part of the name, by state and by the ids a search by custom fields answered, and cut into
// pages, sorted by name, state or id. The index runs in a worker of its own (core/personsWorker.ts)
// so that reading and searching a hundred thousand persons never holds up the page.
import { personName, type Person } from './endpoints/persons';

export interface PersonQuery {
  /** A part of the name, in any letter case. */
  name?: string;
  state?: string;
  /** Only these persons (the answer of a search by fields); null or absent: everyone. */
  ids?: readonly number[] | null;
  offset: number;
  limit: number;
  sort?: { key: 'name' | 'state' | 'id' | string; dir: 'asc' | 'desc' };
}

export interface PersonPage {
  rows: Person[];
  total: number;
}

export class PersonIndex {
  private readonly list: Person[];
  private readonly names: string[];
  private byName: Int32Array | null = null;
  private byState: Int32Array | null = null;

  constructor(list: readonly Person[]) {
    this.list = [...list].sort((a, b) => a.personId - b.personId);
    this.names = this.list.map((p) => personName(p).toLowerCase());
  }

  get size(): number {
    return this.list.length;
  }

  /** The order of the list by `key` (positions), made once per key. */
  private order(key: string): Int32Array | null {
    if (key === 'name') {
      if (!this.byName) {
        const c = new Intl.Collator('ru').compare;
        const labels = this.list.map((p) => personName(p));
        this.byName = Int32Array.from(this.list.keys()).sort((a, b) => c(labels[a]!, labels[b]!) || a - b);
      }
      return this.byName;
    }
    if (key === 'state') {
      if (!this.byState) this.byState = Int32Array.from(this.list.keys()).sort((a, b) => this.list[a]!.state.localeCompare(this.list[b]!.state) || a - b);
      return this.byState;
    }
    return null;
  }

  query(q: PersonQuery): PersonPage {
    const needle = (q.name ?? '').trim().toLowerCase();
    const ids = q.ids ? new Set(q.ids) : null;
    const order = q.sort ? this.order(q.sort.key) : null;
    const desc = q.sort?.dir === 'desc';
    const n = this.list.length;
    const rows: Person[] = [];
    let total = 0;
    for (let k = 0; k < n; k++) {
      const j = desc ? n - 1 - k : k;
      const i = order ? order[j]! : j;
      if (needle && !this.names[i]!.includes(needle)) continue;
      const p = this.list[i]!;
      if (q.state && p.state !== q.state) continue;
      if (ids && !ids.has(p.personId)) continue;
      if (total >= q.offset && rows.length < q.limit) rows.push(p);
      total++;
    }
    return { rows, total };
  }
}
