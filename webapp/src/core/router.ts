// The application's routes, in the part of the address after "#".
//
// The server serves /app/ as plain files (an unknown path under /app/ is 404), so every page
// lives behind the one entry page, at "#/<path>?<query>": "#/journal/events/42?archive=…". A
// route is declared once (app/routes.ts) with a pattern of fixed segments and ":name"
// parameters, the right it needs, its title and the module that draws it (loaded on first use).
// `current` is the matched route; `href` builds links by route name, so no page writes another
// page's path by hand; `setQuery` keeps a page's state (filters, the page of a list) in the
// address, so that the back button, a reload and a shared link all come back to the same view.
import { signal } from '@preact/signals';
import type { ComponentType } from 'preact';
import type { TextKey } from './i18n';
import type { Need } from './rights';

export interface PageProps {
  params: Record<string, string>;
  query: URLSearchParams;
}

export interface RouteDef {
  name: string;
  /** "/journal/events/:eventId" */
  path: string;
  title: TextKey;
  /** The right the page needs; an operator without it gets a clear refusal, not the page. */
  need?: Need;
  load: () => Promise<{ default: ComponentType<PageProps> }>;
  /** The menu section that offers the page (in the order of the route table), when set. */
  menu?: MenuGroup;
  /** What the menu calls the page, when not its title. */
  menuTitle?: TextKey;
}

/** The menu's sections, by what an operator does, in the menu's order. */
export const MENU_GROUPS = ['watch', 'journal', 'people', 'access', 'equipment', 'system'] as const;
export type MenuGroup = (typeof MENU_GROUPS)[number];

export interface RouteMatch {
  def: RouteDef;
  params: Record<string, string>;
  query: URLSearchParams;
}

let routes: readonly RouteDef[] = [];
export const current = signal<RouteMatch | null>(null);
/** The address part after "#" that matched nothing. */
export const unmatched = signal<string | null>(null);

function split(path: string): string[] {
  return path.split('/').filter((s) => s !== '');
}

/** The route and parameters of a hash path such as "/journal/events/42?q=x". */
export function match(hashPath: string, table: readonly RouteDef[] = routes): RouteMatch | null {
  const q = hashPath.indexOf('?');
  const path = q < 0 ? hashPath : hashPath.slice(0, q);
  const query = new URLSearchParams(q < 0 ? '' : hashPath.slice(q + 1));
  const segs = split(path);
  for (const def of table) {
    const pat = split(def.path);
    if (pat.length !== segs.length) continue;
    const params: Record<string, string> = {};
    let ok = true;
    for (let i = 0; i < pat.length; i++) {
      const p = pat[i]!;
      const s = segs[i]!;
      if (p.startsWith(':')) {
        try {
          params[p.slice(1)] = decodeURIComponent(s);
        } catch {
          ok = false;
        }
      } else if (p !== s) ok = false;
      if (!ok) break;
    }
    if (ok) return { def, params, query };
  }
  return null;
}

export type QueryInit = Record<string, string | number | boolean | null | undefined | readonly string[]>;

function queryText(query: QueryInit | URLSearchParams | undefined): string {
  if (!query) return '';
  const sp = query instanceof URLSearchParams ? new URLSearchParams(query) : new URLSearchParams();
  if (!(query instanceof URLSearchParams)) {
    for (const [k, v] of Object.entries(query)) {
      if (v === null || v === undefined || v === '' || v === false) continue;
      if (Array.isArray(v)) for (const one of v) sp.append(k, one);
      else sp.set(k, String(v));
    }
  }
  const s = sp.toString();
  return s ? `?${s}` : '';
}

/** The "#/…" link of route `name` with its parameters and query. */
export function href(name: string, params: Record<string, string | number> = {}, query?: QueryInit): string {
  const def = routes.find((r) => r.name === name);
  if (!def) throw new Error(`no route named ${name}`);
  const path = split(def.path)
    .map((p) => {
      if (!p.startsWith(':')) return p;
      const v = params[p.slice(1)];
      if (v === undefined || v === '') throw new Error(`route ${name}: no value for ${p}`);
      return encodeURIComponent(String(v));
    })
    .join('/');
  return `#/${path}${queryText(query)}`;
}

/** `href` of route `name` when the table has it and the operator may open it; else undefined. */
export function linkIf(
  name: string,
  allowed: (need: RouteDef['need']) => boolean,
  params: Record<string, string | number> = {},
  query?: QueryInit,
): string | undefined {
  const def = routes.find((r) => r.name === name);
  if (!def || !allowed(def.need)) return undefined;
  return href(name, params, query);
}

export function navigate(link: string, opts: { replace?: boolean } = {}): void {
  const target = link.startsWith('#') ? link : `#${link}`;
  if (opts.replace) {
    history.replaceState(history.state, '', target);
    update();
  } else {
    location.hash = target;
  }
}

/**
 * Changes the query of the current page; `null` removes a key. Replaces the history entry unless
 * `push`. `quiet` only writes the address, for state the page already shows (a table's position),
 * so the page is not drawn again for it.
 */
export function setQuery(patch: QueryInit, opts: { push?: boolean; quiet?: boolean } = {}): void {
  const m = current.value;
  if (!m) return;
  const sp = new URLSearchParams(m.query);
  for (const [k, v] of Object.entries(patch)) {
    sp.delete(k);
    if (v === null || v === undefined || v === '' || v === false) continue;
    if (Array.isArray(v)) for (const one of v) sp.append(k, one);
    else sp.set(k, String(v));
  }
  const hash = location.hash.replace(/^#/, '');
  const path = hash.includes('?') ? hash.slice(0, hash.indexOf('?')) : hash;
  const link = `#${path || '/'}${queryText(sp)}`;
  if (opts.quiet) history.replaceState(history.state, '', link);
  else if (opts.push) location.hash = link;
  else navigate(link, { replace: true });
}

function update(): void {
  const hash = location.hash.replace(/^#/, '') || '/';
  const m = match(hash);
  current.value = m;
  unmatched.value = m ? null : hash;
}

/** Takes the route table and follows the address from now on. */
export function startRouter(table: readonly RouteDef[]): void {
  routes = table;
  window.addEventListener('hashchange', update);
  update();
}

export function routeTable(): readonly RouteDef[] {
  return routes;
}
