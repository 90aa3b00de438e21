// Small shared pieces of the pages: messages, badges, the confirmation dialog, sections.
import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import { describeError } from '../core/errors';
import { t, type TextKey } from '../core/i18n';
import type { Resource } from './resource';

/** A failure for the operator: the message and, when given, a retry button. */
export function ErrorNote(p: { error: unknown; retry?: () => void }): JSX.Element {
  return (
    <div class="note error" role="alert">
      {describeError(p.error)}
      {p.retry ? (
        <>
          {' '}
          <button type="button" onClick={p.retry}>
            {t('table.retry')}
          </button>
        </>
      ) : null}
    </div>
  );
}

export function Note(p: { kind?: 'info' | 'warn' | 'ok' | 'error'; children: ComponentChildren; id?: string }): JSX.Element {
  return (
    <div class={`note ${p.kind ?? 'info'}`} id={p.id} role={p.kind === 'error' ? 'alert' : undefined}>
      {p.children}
    </div>
  );
}

/** The loading, error or loaded view of a resource. */
export function Loaded<T>(p: { r: Resource<T>; children: (data: T) => ComponentChildren }): JSX.Element {
  if (p.r.error && p.r.data === undefined) return <ErrorNote error={p.r.error} retry={p.r.reload} />;
  if (p.r.data === undefined) return <p class="muted">{t('app.loading')}</p>;
  return <>{p.children(p.r.data)}</>;
}

export type Tone = 'ok' | 'warn' | 'bad' | 'off' | 'info';

export function Badge(p: { tone: Tone; children: ComponentChildren; title?: string }): JSX.Element {
  return (
    <span class={`badge ${p.tone}`} title={p.title}>
      {p.children}
    </span>
  );
}

export function Section(p: { title: string; id?: string; actions?: ComponentChildren; children: ComponentChildren; class?: string }): JSX.Element {
  return (
    <section class={`panel ${p.class ?? ''}`.trim()} id={p.id} aria-labelledby={p.id ? `${p.id}-title` : undefined}>
      <header class="panel-head">
        <h2 id={p.id ? `${p.id}-title` : undefined}>{p.title}</h2>
        {p.actions ? <div class="panel-actions">{p.actions}</div> : null}
      </header>
      {p.children}
    </section>
  );
}

/**
 * A modal confirmation: the question, what will happen, and the two buttons. The dialog element
 * keeps focus inside and closes on Escape (as "no").
 */
export function Confirm(p: {
  open: boolean;
  title: string;
  children: ComponentChildren;
  confirmLabel?: string;
  busy?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
  id?: string;
}): JSX.Element | null {
  const ref = useRef<HTMLDialogElement>(null);
  // Where the focus was when the dialog opened: it goes back there when the dialog closes.
  const opener = useRef<Element | null>(null);
  useEffect(() => {
    if (p.open) opener.current = document.activeElement;
    else if (opener.current instanceof HTMLElement && opener.current.isConnected) {
      opener.current.focus();
      opener.current = null;
    }
  }, [p.open]);
  useEffect(() => {
    const d = ref.current;
    if (!d) return;
    if (p.open && !d.open) {
      if (typeof d.showModal === 'function') d.showModal();
      else d.setAttribute('open', '');
    }
    if (!p.open && d.open) d.close();
  }, [p.open]);
  if (!p.open) return null;
  return (
    <dialog ref={ref} class="confirm" id={p.id ?? 'confirm'} aria-labelledby="confirm-title" onCancel={(e) => (e.preventDefault(), p.onCancel())}>
      <h2 id="confirm-title">{p.title}</h2>
      <div class="confirm-body">{p.children}</div>
      <div class="buttons">
        <button type="button" class="primary" id="confirm-yes" disabled={p.busy} onClick={p.onConfirm}>
          {p.confirmLabel ?? t('confirm.yes')}
        </button>
        <button type="button" id="confirm-no" disabled={p.busy} onClick={p.onCancel}>
          {t('confirm.no')}
        </button>
      </div>
    </dialog>
  );
}

/** A page's heading with its actions. */
export function PageHead(p: { title: string; children?: ComponentChildren }): JSX.Element {
  return (
    <div class="page-head">
      <h1>{p.title}</h1>
      {p.children ? <div class="page-actions">{p.children}</div> : null}
    </div>
  );
}

/**
 * A list page's head: its title, the way to a new thing where the operator may add one (a link
 * with `href`, else a button, held while `adding`), and a refresh button when `onRefresh` is given.
 */
export function ListHead(p: {
  title: string;
  add?: { may: boolean; id: string; label: string; href?: string; onClick?: () => void; adding?: boolean };
  onRefresh?: () => void;
}): JSX.Element {
  const a = p.add;
  const add = !a?.may ? null : a.href !== undefined ? (
    <a class="button" href={a.href} id={a.id}>
      {a.label}
    </a>
  ) : (
    <button type="button" id={a.id} onClick={a.onClick} disabled={a.adding}>
      {a.label}
    </button>
  );
  const refresh = p.onRefresh ? (
    <button type="button" onClick={p.onRefresh}>
      {t('common.refresh')}
    </button>
  ) : null;
  return (
    <PageHead title={p.title}>
      {add || refresh ? (
        <>
          {add}
          {refresh}
        </>
      ) : null}
    </PageHead>
  );
}

/** A column heading of a plain table: a catalogue text, one aligned as a number, or a fixed text. */
export type ColumnHead = TextKey | readonly [TextKey, 'num'] | { text: string };

/** The heading row of a plain table. */
export function ColumnHeads(p: { cols: readonly ColumnHead[] }): JSX.Element {
  return (
    <thead>
      <tr>
        {p.cols.map((c, i) =>
          typeof c === 'string' ? (
            <th key={i} scope="col">
              {t(c)}
            </th>
          ) : 'text' in c ? (
            <th key={i} scope="col">
              {c.text}
            </th>
          ) : (
            <th key={i} scope="col" class="num">
              {t(c[0])}
            </th>
          ),
        )}
      </tr>
    </thead>
  );
}
