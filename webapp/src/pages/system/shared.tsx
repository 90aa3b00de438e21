// What the system pages share: their tabs and the secrets of one usage, for the choice of a
// password or a certificate kept in the secret store (named, never shown).
import type { JSX } from 'preact';
import { SECTION_TABS } from '../../core/sections';
import * as eq from '../../core/endpoints/equipment';
import * as pf from '../../core/endpoints/platform';
import { t } from '../../core/i18n';
import { can } from '../../core/session';
import { SectionTabs } from '../../ui/Tabs';
import { useResource, type Resource } from '../../ui/resource';

export function SystemTabs(): JSX.Element {
  return <SectionTabs label="nav.system" tabs={SECTION_TABS.system} />;
}

/** The secrets that carry `usage` (empty without the right to list them). */
export function useSecrets(usage: string, deps: readonly unknown[] = []): Resource<pf.SecretMeta[]> {
  return useResource(
    async (signal) => (can(eq.RIGHTS.secretsRead) ? ((await pf.listSecrets({ signal, query: { usage } })).items ?? []) : []),
    [usage, ...deps],
  );
}

/** A secret as the operator knows it: by its name; by its reference only when it has none. */
export function secretLabel(s: pf.SecretMeta | undefined, ref?: string): string {
  if (!s) return ref ? t('sec.unknownRef', { ref }) : t('format.none');
  return s.name?.trim() ? s.name : `${t('sec.unnamed')} (${s.ref})`;
}

/** The secrets as the options of a choice, each by its label. */
export function SecretOptions(p: { secrets: readonly pf.SecretMeta[] }): JSX.Element {
  return (
    <>
      {p.secrets.map((s) => (
        <option key={s.ref} value={s.ref}>
          {secretLabel(s)}
        </option>
      ))}
    </>
  );
}
