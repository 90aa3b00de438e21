// The pages of each section that has tabs (equipment, maintenance, system), in the order of their
// tabs. The install route table lists the same pages; the section's pages draw the tabs from here.
/** The tabs of each section, in order: route name and title. */
export const SECTION_TABS = {
  equipment: [
    ['equipment', 'nav.linesDevices'],
    ['equipment.templates', 'nav.templates'],
  ],
  maintenance: [
    ['maintenance', 'nav.lineMaintenance'],
    ['maintenance.firmware', 'nav.firmware'],
    ['maintenance.adapters', 'nav.adapters'],
  ],
  system: [
    ['system', 'nav.services'],
    ['system.backup', 'nav.backup'],
    ['system.https', 'nav.https'],
    ['system.secrets', 'nav.secrets'],
    ['system.video', 'nav.video'],
  ],
} as const;
