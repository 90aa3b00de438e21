// Draws the page of the current route: loads its module on first use, refuses it clearly to an
// operator without its right, and says so when the address names no page.
import type { ComponentType, JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { t } from '../core/i18n';
import { current, href, type PageProps } from '../core/router';
import { can } from '../core/session';
import { ErrorNote, Note } from '../ui/common';

const loaded = new Map<string, ComponentType<PageProps>>();

/**
 * Starts loading the page of the address beside the question of who is signed in: once the
 * answer comes, the page is drawn at once, without waiting for a frame to ask for its module.
 */
export function preloadPage(): void {
  const def = current.value?.def;
  if (!def || loaded.has(def.name)) return;
  def.load().then(
    (mod) => {
      if (!loaded.has(def.name)) loaded.set(def.name, mod.default);
    },
    () => undefined,
  );
}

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

  // After a change of page the focus goes to the new page's heading (not the body), so that the
  // keyboard and a screen reader start there.
  const place = m ? `${m.def.name}|${JSON.stringify(m.params)}` : '';
  useEffect(() => {
    if (!Page && allowed) return;
    const h = document.querySelector<HTMLElement>('#main h1');
    if (!h || h.contains(document.activeElement)) return;
    const active = document.activeElement;
    // A field the operator is already in keeps the focus.
    if (active && active !== document.body && active.closest('#main') && active.matches('input, select, textarea')) return;
    h.tabIndex = -1;
    h.focus({ preventScroll: true });
  }, [place, Page, allowed]);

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
