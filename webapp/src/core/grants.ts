// What a pass opens: the access objects it reaches and how, by the rules the behaviour service
// decides with. A pass reaches an object by a direct link (limited, when its component list is
// not empty, to the readers it names), by a plain tag the object carries (the tag compared exactly
// as stored, limited by the tag's access class for the object's type: "in", "out", or both), or by
// a route whose "route:" tag the object carries. A direct link decides alone: its reader list is
// not widened by a tag. Schedules, validity and counters decide when; this says where.
import type { AccessObjectLink, RouteLink, TagLink } from './endpoints/passes';
import { policyOfTag } from './endpoints/policies';

export interface GrantObject {
  accessObjectId: number;
  name: string;
  type: string;
  enabled: boolean;
}

export interface Grant {
  accessObjectId: number;
  /** How the pass reaches the object, in the order the decision tries them. */
  via: ({ kind: 'accessObject'; components: number[] } | { kind: 'tag'; tag: string; accessClass?: string } | { kind: 'route'; route: string })[];
}

/**
 * The objects `links` reach among `objects`, by object name; `tagsOf` gives every tag an object
 * carries as stored. A direct link to an object that no longer exists is left out (the server
 * removes such links).
 */
export function passGrants(
  links: { accessObjects: readonly AccessObjectLink[]; tags: readonly TagLink[]; routes: readonly RouteLink[] },
  objects: readonly GrantObject[],
  tagsOf: (accessObjectId: number) => readonly string[],
): Grant[] {
  const byId = new Map<number, Grant>();
  const add = (id: number, v: Grant['via'][number]) => {
    const g = byId.get(id) ?? { accessObjectId: id, via: [] };
    g.via.push(v);
    byId.set(id, g);
  };
  const known = new Map(objects.map((o) => [o.accessObjectId, o]));
  for (const l of links.accessObjects) {
    if (known.has(l.accessObjectId)) add(l.accessObjectId, { kind: 'accessObject', components: [...(l.components ?? [])].sort((a, b) => a - b) });
  }
  const routeNames = new Set(links.routes.map((r) => r.route.trim()).filter(Boolean));
  for (const o of objects) {
    // A direct link decides alone: its reader list is not widened by a tag or a route.
    if (byId.has(o.accessObjectId)) continue;
    const tags = tagsOf(o.accessObjectId);
    for (const link of links.tags) {
      if (!tags.includes(link.tag)) continue;
      const cls = link.accessClasses?.[o.type.trim().toLowerCase()]?.trim().toLowerCase();
      add(o.accessObjectId, { kind: 'tag', tag: link.tag, accessClass: cls && cls !== 'both' ? cls : undefined });
    }
    for (const tag of tags) {
      const p = policyOfTag(tag);
      if (p?.kind === 'route' && p.name && routeNames.has(p.name)) add(o.accessObjectId, { kind: 'route', route: p.name });
    }
  }
  return [...byId.values()].sort((a, b) => {
    const x = known.get(a.accessObjectId)!;
    const y = known.get(b.accessObjectId)!;
    return x.name.localeCompare(y.name, 'ru') || a.accessObjectId - b.accessObjectId;
  });
}
