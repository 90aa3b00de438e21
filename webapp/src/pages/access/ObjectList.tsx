// The access objects as configured: the ones that cannot work yet (a required slot unbound: the
// unconfigured list, by the rules the system status applies), then every object with its type,
// state and bindings; a new object starts from its type.
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { unconfigured } from '../../core/aoRules';
import { t } from '../../core/i18n';
import { href, navigate, type PageProps } from '../../core/router';
import { can } from '../../core/session';
import { Badge, Loaded, Note, PageHead, Section } from '../../ui/common';
import { Options } from '../../ui/Options';
import { useResource } from '../../ui/resource';
import { AccessTabs, loadConfig, slotLabel } from './shared';

export default function ObjectList(_p: PageProps): JSX.Element {
  const [refresh, setRefresh] = useState(0);
  const model = useResource((signal) => loadConfig(signal), [refresh]);
  const [type, setType] = useState('');
  return (
    <div class="page" id="page-aocfg">
      <PageHead title={t('nav.accessConfig')}>
        {can('access.config.add') && model.data ? (
          <span class="inline">
            <select id="aocfg-new-type" aria-label={t('aocfg.type')} value={type} onChange={(e) => setType((e.target as HTMLSelectElement).value)}>
              <Options items={[...model.data.types.values()]} value={(x) => x.type} label={(x) => x.typeName} none={t('aocfg.chooseType')} />
            </select>
            <button type="button" id="aocfg-new" disabled={!type} onClick={() => navigate(href('aocfg.new', {}, { type }))}>
              {t('aocfg.new')}
            </button>
          </span>
        ) : null}
        <button type="button" onClick={() => setRefresh((r) => r + 1)}>
          {t('common.refresh')}
        </button>
      </PageHead>
      <AccessTabs />
      <Loaded r={model}>
        {(m) => {
          const open = unconfigured(m.objects, (x) => m.types.get(x)?.components, m.bindings);
          return (
            <>
              <Section title={t('aocfg.unconfigured')} id="unconfigured">
                {open.length === 0 ? (
                  <p class="ok-text">{t('aocfg.allConfigured')}</p>
                ) : (
                  <ul class="plain">
                    {open.map(({ object: o, missing }) => (
                      <li key={o.accessObjectId} data-object={o.accessObjectId}>
                        <a href={href('aocfg.object', { accessObjectId: o.accessObjectId })}>{o.name || t('objects.unnamed', { id: o.accessObjectId })}</a>{' '}
                        <span class="muted">
                          {missing.length
                            ? t('aocfg.missing', { list: missing.map((r) => slotLabel(r, m.types.get(o.type)?.capabilities?.modeModel)).join(', ') })
                            : t('aocfg.noSlots')}
                        </span>
                      </li>
                    ))}
                  </ul>
                )}
              </Section>
              {m.objects.length === 0 ? (
                <Note>{t('objects.none')}</Note>
              ) : (
                <table class="data" id="aocfg-objects">
                  <thead>
                    <tr>
                      <th scope="col">{t('aocfg.name')}</th>
                      <th scope="col">{t('aocfg.type')}</th>
                      <th scope="col">{t('aocfg.state')}</th>
                      <th scope="col">{t('aocfg.bindingsCount')}</th>
                    </tr>
                  </thead>
                  <tbody>
                    {m.objects.map((o) => (
                      <tr key={o.accessObjectId} data-object={o.accessObjectId}>
                        <td>
                          <a href={href('aocfg.object', { accessObjectId: o.accessObjectId })}>{o.name || t('objects.unnamed', { id: o.accessObjectId })}</a>
                        </td>
                        <td>{m.types.get(o.type)?.typeName ?? o.type}</td>
                        <td>
                          {!o.enabled ? (
                            <Badge tone="off">{t('objects.disabled')}</Badge>
                          ) : open.some((x) => x.object.accessObjectId === o.accessObjectId) ? (
                            <Badge tone="warn">{t('aocfg.notReady')}</Badge>
                          ) : (
                            <Badge tone="ok">{t('aocfg.ready')}</Badge>
                          )}
                        </td>
                        <td class="num">{m.bindings.filter((b) => b.accessObjectId === o.accessObjectId).length}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              )}
            </>
          );
        }}
      </Loaded>
    </div>
  );
}
