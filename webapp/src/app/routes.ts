// The route table: every page of the application, its address, its title, the right it needs and
// the module that draws it (loaded when first opened). A page added here appears in the
// navigation (when `nav` is set) to operators who hold its right; a direct link without the right
// gets a clear refusal instead of the page.
import type { RouteDef } from '../core/router';
import { installRoutes } from './routesInstall';
import { adminRoutes } from './routesAdmin';
import { EVENT_RIGHTS, JOURNAL_RIGHT } from '../core/rights';

export const routes: readonly RouteDef[] = [
  { name: 'dashboard', path: '/', title: 'nav.dashboard', menu: 'watch', load: () => import('../pages/dashboard/Dashboard') },
  {
    name: 'live',
    path: '/live',
    title: 'nav.live', menu: 'watch',
    need: [JOURNAL_RIGHT, 'access.config.read', 'equipment.devices.read', 'security.audit.read'],
    load: () => import('../pages/live/LiveEvents'),
  },
  { name: 'objects', path: '/objects', title: 'nav.objects', menu: 'watch', need: 'access.config.read', load: () => import('../pages/objects/AccessObjects') },
  { name: 'object', path: '/objects/:accessObjectId', title: 'nav.objects', need: 'access.config.read', load: () => import('../pages/objects/AccessObjects') },
  { name: 'journal', path: '/journal', title: 'nav.journal', menu: 'journal', need: JOURNAL_RIGHT, load: () => import('../pages/journal/Journal') },
  { name: 'journal.event', path: '/journal/events/:eventId', title: 'nav.journal', need: EVENT_RIGHTS, load: () => import('../pages/journal/EventDetail') },
  { name: 'alarms', path: '/journal/alarms', title: 'nav.alarms', menu: 'journal', need: JOURNAL_RIGHT, load: () => import('../pages/journal/Alarms') },
  { name: 'reports', path: '/journal/reports', title: 'nav.reports', menu: 'journal', need: JOURNAL_RIGHT, load: () => import('../pages/journal/Reports') },
  { name: 'integrity', path: '/journal/integrity', title: 'nav.integrity', menu: 'journal', need: 'journal.integrity.read', load: () => import('../pages/journal/Integrity') },
  { name: 'archives', path: '/journal/archives', title: 'nav.archives', menu: 'journal', need: 'journal.archive.read', load: () => import('../pages/journal/Archives') },
  ...installRoutes,
  ...adminRoutes,
];
