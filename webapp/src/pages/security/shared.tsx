// The tabs of the security section.
import type { JSX } from 'preact';
import { SectionTabs } from '../../ui/Tabs';

export function SecurityTabs(): JSX.Element {
  return (
    <SectionTabs
      label="nav.operators"
      tabs={[
        ['operators', 'nav.operators'],
        ['roles', 'nav.roles'],
        ['sessions', 'nav.sessions'],
        ['security.settings', 'nav.securitySettings'],
      ]}
    />
  );
}
