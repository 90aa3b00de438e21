// The administration pages of the route table (app/routes.ts takes them in): persons and their
// cards, passes and templates, access-object configuration, schedules and calendars, access
// policies, operators and roles. A fixed path comes before a path with a parameter at the same
// place ("/persons/new" before "/persons/:personId").
import { CONFIG_RIGHT, PASSES_RIGHT, PERSONS_RIGHT, TEMPLATES_RIGHT } from '../core/rights';
import type { RouteDef } from '../core/router';

export const adminRoutes: readonly RouteDef[] = [
  { name: 'persons', path: '/persons', title: 'nav.persons', menu: 'people', need: PERSONS_RIGHT, load: () => import('../pages/persons/Persons') },
  { name: 'person.new', path: '/persons/new', title: 'nav.persons', need: 'iam.persons.add', load: () => import('../pages/persons/PersonCard') },
  { name: 'import', path: '/persons/import', title: 'nav.import', menu: 'people', need: 'iam.persons.add', load: () => import('../pages/persons/Import') },
  { name: 'fields', path: '/persons/fields', title: 'nav.fields', menu: 'people', need: TEMPLATES_RIGHT, load: () => import('../pages/persons/Fields') },
  { name: 'person', path: '/persons/:personId', title: 'nav.persons', need: PERSONS_RIGHT, load: () => import('../pages/persons/PersonCard') },
  { name: 'passes', path: '/passes', title: 'nav.passes', menu: 'people', need: PASSES_RIGHT, load: () => import('../pages/passes/Passes') },
  { name: 'pass.new', path: '/passes/new', title: 'nav.passes', need: 'iam.passes.issue_tpl', load: () => import('../pages/passes/PassEditor') },
  { name: 'pass.templates', path: '/passes/templates', title: 'nav.passTemplates', menu: 'people', need: TEMPLATES_RIGHT, load: () => import('../pages/passes/Templates') },
  { name: 'pass', path: '/passes/:passId', title: 'nav.passes', need: PASSES_RIGHT, load: () => import('../pages/passes/PassEditor') },
  { name: 'aocfg', path: '/access-config', title: 'nav.accessConfig', menu: 'access', need: CONFIG_RIGHT, load: () => import('../pages/access/ObjectList') },
  { name: 'aocfg.new', path: '/access-config/new', title: 'nav.accessConfig', need: 'access.config.add', load: () => import('../pages/access/ObjectEditor') },
  { name: 'aocfg.templates', path: '/access-config/templates', title: 'nav.aoTemplates', menu: 'access', need: CONFIG_RIGHT, load: () => import('../pages/access/Templates') },
  { name: 'aocfg.object', path: '/access-config/:accessObjectId', title: 'nav.accessConfig', need: CONFIG_RIGHT, load: () => import('../pages/access/ObjectEditor') },
  { name: 'schedules', path: '/schedules', title: 'nav.schedules', menu: 'access', need: CONFIG_RIGHT, load: () => import('../pages/schedules/Schedules') },
  { name: 'calendars', path: '/schedules/calendars', title: 'nav.calendars', menu: 'access', need: CONFIG_RIGHT, load: () => import('../pages/schedules/Calendars') },
  {
    name: 'policies',
    path: '/policies',
    title: 'nav.policies', menu: 'access',
    need: [CONFIG_RIGHT, PASSES_RIGHT],
    load: () => import('../pages/policies/Policies'),
  },
  { name: 'operators', path: '/security', title: 'nav.operators', menu: 'system', need: 'security.operators.read', load: () => import('../pages/security/Operators') },
  { name: 'roles', path: '/security/roles', title: 'nav.roles', menu: 'system', need: 'security.roles.read', load: () => import('../pages/security/Roles') },
  { name: 'sessions', path: '/security/sessions', title: 'nav.sessions', menu: 'system', need: 'security.operators.read', load: () => import('../pages/security/Sessions') },
  { name: 'security.settings', path: '/security/settings', title: 'nav.securitySettings', menu: 'system', need: 'security.operators.read', load: () => import('../pages/security/Settings') },
];
