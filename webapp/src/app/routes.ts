// The route table: every page of the application, its address, its title, the right it needs and
// the module that draws it (loaded when first opened). A page added here appears in the
// navigation (when `nav` is set) to operators who hold its right; a direct link without the right
// gets a clear refusal instead of the page.
import type { RouteDef } from '../core/router';

export const JOURNAL_RIGHT = 'journal.events.read';

export const routes: readonly RouteDef[] = [
  { name: 'dashboard', path: '/', title: 'nav.dashboard', nav: 10, load: () => import('../pages/dashboard/Dashboard') },
  {
    name: 'live',
    path: '/live',
    title: 'nav.live',
    nav: 20,
    need: [JOURNAL_RIGHT, 'access.config.read', 'equipment.devices.read', 'security.audit.read'],
    load: () => import('../pages/live/LiveEvents'),
  },
  { name: 'objects', path: '/objects', title: 'nav.objects', nav: 30, need: 'access.config.read', load: () => import('../pages/objects/AccessObjects') },
  { name: 'object', path: '/objects/:accessObjectId', title: 'nav.objects', need: 'access.config.read', load: () => import('../pages/objects/AccessObjects') },
];
