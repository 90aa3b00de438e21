// The operator's rights as the server grants them. A right is "area.level" ("journal.events.read":
// area "journal.events", level "read"); the levels of an area are ordered read < issue_tpl < add <
// full, and a right grants every lower level of its own area and nothing of another area, exactly
// as the back end checks. Pages and actions name the right they need; what an operator may not
// do is not offered.
const LEVELS: Record<string, number> = { read: 1, issue_tpl: 2, add: 3, full: 4 };

function split(key: string): { area: string; rank: number } | null {
  const dot = key.lastIndexOf('.');
  if (dot <= 0) return null;
  const rank = LEVELS[key.slice(dot + 1)];
  if (!rank) return null;
  return { area: key.slice(0, dot), rank };
}

/** Whether the held rights grant `needed` ("area.level"); an entry that is no right must match exactly. */
export function grants(held: readonly string[], needed: string): boolean {
  const want = split(needed);
  for (const h of held) {
    if (h === needed) return true;
    if (!want) continue;
    const have = split(h);
    if (have && have.area === want.area && have.rank >= want.rank) return true;
  }
  return false;
}

/**
 * What a page or action needs: one right, any of several (an array), or nothing (undefined: any
 * signed-in operator).
 */
export type Need = string | readonly string[] | undefined;

export function satisfies(held: readonly string[], need: Need): boolean {
  if (need === undefined) return true;
  if (typeof need === 'string') return grants(held, need);
  return need.some((n) => grants(held, n));
}

/** The rights the route tables and the pages name more than once. */
export const JOURNAL_RIGHT = 'journal.events.read';
/** The rights with which the server answers one event (each opens the events of its domain). */
export const EVENT_RIGHTS = [
  JOURNAL_RIGHT,
  'equipment.devices.read',
  'access.config.read',
  'iam.persons.read',
  'iam.passes.read',
  'security.audit.read',
  'journal.archive.read',
];
export const PERSONS_RIGHT = 'iam.persons.read';
export const PASSES_RIGHT = 'iam.passes.read';
export const TEMPLATES_RIGHT = 'iam.templates.read';
export const CONFIG_RIGHT = 'access.config.read';
