// A section that lists things and edits them in place: its "new" button (offered with the right),
// the form of the thing chosen or of a new one above the list, and the outcome of the last
// command on the list.
//
//   const ed = useEditing<Template>();
//   <EditorSection title={…} id="pass-templates" newLabel={t('tpl.new')} mayAdd={can('iam.templates.add')}
//                  editing={ed} onSaved={reload} note={removal.note}
//                  form={(x, done, cancel) => <TemplateForm template={x} onDone={done} onCancel={cancel} />}>
//     <Loaded r={list}>{…}</Loaded>
//   </EditorSection>
import type { ComponentChildren, JSX } from 'preact';
import { useState } from 'preact/hooks';
import { t } from '../core/i18n';
import { Outcome, type Note } from './action';
import { Loaded, Section } from './common';
import { useTemplateRemoval, type Confirmed } from './confirmed';
import { useResource, type Resource } from './resource';

export interface Editing<T> {
  /** The thing edited, "new" for a new one, null for none. */
  current: T | 'new' | null;
  edit: (x: T | 'new') => void;
  close: () => void;
}

export function useEditing<T>(): Editing<T> {
  const [current, setCurrent] = useState<T | 'new' | null>(null);
  return { current, edit: setCurrent, close: () => setCurrent(null) };
}

export interface Creating {
  open: boolean;
  start: () => void;
  /** Closes the form and reloads what it added to. */
  done: () => void;
  cancel: () => void;
}

/** The form of a new thing that a page's head opens (`ListHead`'s add button). */
export function useCreating(reload: () => void): Creating {
  const [open, setOpen] = useState(false);
  return {
    open,
    start: () => setOpen(true),
    done: () => {
      setOpen(false);
      reload();
    },
    cancel: () => setOpen(false),
  };
}

export function EditorSection<T>(p: {
  title: string;
  id: string;
  newLabel: string;
  newId?: string;
  mayAdd: boolean;
  editing: Editing<T>;
  /** The form; `done` closes it and calls `onSaved`. Keyed by `keyOf` so another thing gets a fresh form. */
  form: (item: T | undefined, done: () => void, cancel: () => void) => ComponentChildren;
  keyOf?: (item: T) => string | number;
  onSaved: () => void;
  note?: Note | null;
  children: ComponentChildren;
}): JSX.Element {
  const e = p.editing.current;
  const done = () => {
    p.editing.close();
    p.onSaved();
  };
  return (
    <Section
      title={p.title}
      id={p.id}
      actions={
        p.mayAdd ? (
          <button type="button" id={p.newId} onClick={() => p.editing.edit('new')} disabled={e === 'new'}>
            {p.newLabel}
          </button>
        ) : null
      }
    >
      {e ? <div key={e === 'new' ? 'new' : String(p.keyOf?.(e) ?? 'item')}>{p.form(e === 'new' ? undefined : e, done, p.editing.close)}</div> : null}
      <Outcome note={p.note ?? null} block />
      {p.children}
    </Section>
  );
}

/** A command button of a row (`action` names it for tests), offered only with its right (`may`). */
export function RowCommand(p: { may: boolean; label: string; onClick: () => void; action?: string; class?: string; disabled?: boolean }): JSX.Element | null {
  if (!p.may) return null;
  return (
    <button type="button" class={p.class} data-action={p.action} disabled={p.disabled} onClick={p.onClick}>
      {p.label}
    </button>
  );
}

/** The edit and delete buttons of a row, offered with the right to change. */
export function RowActions(p: { may: boolean; onEdit?: () => void; onDelete?: () => void; link?: boolean }): JSX.Element | null {
  if (!p.may) return null;
  return (
    <>
      {p.onEdit ? <RowCommand may label={t('adm.edit')} action="edit" class={p.link ? 'link' : undefined} onClick={p.onEdit} /> : null}{' '}
      {p.onDelete ? <RowCommand may label={t('adm.delete')} action="delete" class={p.link ? 'link' : 'danger'} onClick={p.onDelete} /> : null}
    </>
  );
}

export interface TemplateList<T> {
  list: Resource<T[] | null>;
  reload: () => void;
  editing: Editing<T>;
  removal: Confirmed<T>;
}

/** A list of templates with its reload, its editing and the confirmed removal of one. */
export function useTemplateList<T extends { templateId: number; name: string }>(
  load: (signal: AbortSignal) => Promise<T[] | null>,
  remove: (templateId: number) => Promise<unknown>,
): TemplateList<T> {
  const [refresh, setRefresh] = useState(0);
  const list = useResource((signal) => load(signal), [refresh]);
  const reload = () => setRefresh((r) => r + 1);
  return { list, reload, editing: useEditing<T>(), removal: useTemplateRemoval<T>(remove, reload) };
}

/** A section of templates: the list drawn by `children` (a word when there is none), the form, the removal. */
export function TemplateSection<T extends { templateId: number; name: string }>(p: {
  title: string;
  id: string;
  newId?: string;
  mayAdd: boolean;
  templates: TemplateList<T>;
  form: (item: T | undefined, done: () => void, cancel: () => void) => ComponentChildren;
  children: (list: T[]) => ComponentChildren;
}): JSX.Element {
  const x = p.templates;
  return (
    <EditorSection
      title={p.title}
      id={p.id}
      newId={p.newId}
      newLabel={t('tpl.new')}
      mayAdd={p.mayAdd}
      editing={x.editing}
      keyOf={(i) => i.templateId}
      onSaved={x.reload}
      note={x.removal.note}
      form={p.form}
    >
      <Loaded r={x.list}>{(l) => (!l?.length ? <p class="muted">{t('tpl.none')}</p> : p.children(l))}</Loaded>
      {x.removal.dialog}
    </EditorSection>
  );
}
