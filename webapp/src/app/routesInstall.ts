// The pages of installation and upkeep: lines and devices, maintenance, adapter discovery, backups,
// HTTPS and secrets, video, the services and their settings. Three entries of the navigation
// (equipment, maintenance, system); the pages of a section are its tabs.
import { RIGHTS } from '../core/endpoints/equipment';
import type { RouteDef } from '../core/router';

export const installRoutes: readonly RouteDef[] = [
  { name: 'equipment', path: '/equipment', title: 'nav.equipment', menu: 'equipment', menuTitle: 'nav.linesDevices', need: RIGHTS.read, load: () => import('../pages/equipment/Equipment') },
  { name: 'equipment.device', path: '/equipment/devices/:deviceId', title: 'nav.equipment', need: RIGHTS.read, load: () => import('../pages/equipment/DeviceRecord') },
  { name: 'equipment.templates', path: '/equipment/templates', title: 'nav.templates', menu: 'equipment', need: RIGHTS.read, load: () => import('../pages/equipment/Templates') },
  { name: 'maintenance', path: '/maintenance', title: 'nav.maintenance', menu: 'equipment', menuTitle: 'nav.lineMaintenance', need: RIGHTS.read, load: () => import('../pages/maintenance/Maintenance') },
  { name: 'maintenance.firmware', path: '/maintenance/firmware', title: 'nav.firmware', menu: 'equipment', need: RIGHTS.firmwareRead, load: () => import('../pages/maintenance/Firmware') },
  { name: 'maintenance.adapters', path: '/maintenance/adapters', title: 'nav.adapters', menu: 'equipment', need: RIGHTS.read, load: () => import('../pages/maintenance/Adapters') },
  {
    name: 'system',
    path: '/system',
    title: 'nav.system', menu: 'system', menuTitle: 'nav.services',
    need: [RIGHTS.read, RIGHTS.backupRead, RIGHTS.tlsRead, RIGHTS.secretsRead],
    load: () => import('../pages/system/Services'),
  },
  { name: 'system.backup', path: '/system/backup', title: 'nav.backup', menu: 'system', need: RIGHTS.backupRead, load: () => import('../pages/system/Backup') },
  { name: 'system.https', path: '/system/https', title: 'nav.https', menu: 'system', need: RIGHTS.tlsRead, load: () => import('../pages/system/Https') },
  { name: 'system.secrets', path: '/system/secrets', title: 'nav.secrets', menu: 'system', need: RIGHTS.secretsRead, load: () => import('../pages/system/Secrets') },
  { name: 'system.video', path: '/system/video', title: 'nav.video', menu: 'system', need: RIGHTS.read, load: () => import('../pages/system/Video') },
];
