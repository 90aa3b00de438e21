// Draws the page of the current route: loads its module on first use, refuses it clearly to an
// operator without its right, and says so when the address names no page.
import type { ComponentType, JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { t } from '../core/i18n';
import { current, href, type PageProps } from '../core/router';
import { can } from '../core/session';
import { ErrorNote, Note } from '../ui/common';

const loaded = new Map<string, ComponentType<PageProps>>();

export function Outlet(): JSX.Element {
  const m = current.value;
  const [, setTick] = useState(0);
  const [failure, setFailure] = useState<unknown>(null);
  const name = m?.def.name;
  const Page = name ? loaded.get(name) : undefined;
  const allowed = m ? can(m.def.need) : true;

  useEffect(() => {
    if (!m || Page || !allowed) return;
    let live = true;
    setFailure(null);
    m.def.load().then(
      (mod) => {
        loaded.set(m.def.name, mod.default);
        if (live) setTick((x) => x + 1);
      },
      (e) => live && setFailure(e),
    );
    return () => {
      live = false;
    };
  }, [name, allowed]);

  useEffect(() => {
    document.title = m ? `${t(m.def.title)} — ${t('app.title')}` : t('app.title');
  }, [name]);

  if (!m) {
    return (
      <Note kind="warn" id="not-found">
        {t('app.notFound')} <a href={href('dashboard')}>{t('app.toOverview')}</a>
      </Note>
    );
  }
  if (!allowed) {
    return (
      <div class="page" id="forbidden-page">
        <h1>{t(m.def.title)}</h1>
        <Note kind="error" id="forbidden">
          {t('error.forbiddenPage', { page: t(m.def.title) })}
        </Note>
      </div>
    );
  }
  if (failure) return <ErrorNote error={failure} />;
  if (!Page) return <p class="muted">{t('app.loading')}</p>;
  return <Page params={m.params} query={m.query} />;
}
