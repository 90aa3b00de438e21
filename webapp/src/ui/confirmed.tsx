// A command the operator confirms first (a deletion, a reset, ending a session): the question in
// the confirmation dialog, the command run on "yes", its outcome beside the page's other notes.
//
//   const removal = useConfirmed<Template>({
//     question: (x) => t('tpl.askDelete', { name: x.name }),
//     run: async (x) => { await remove(x.templateId); reload(); return t('tpl.deleted', { name: x.name }); },
//   });
//   <button onClick={() => removal.ask(x)}>…</button> … <Outcome note={removal.note} /> {removal.dialog}
import type { ComponentChildren, JSX } from 'preact';
import { useState } from 'preact/hooks';
import { t } from '../core/i18n';
import { useAction, type Note } from './action';
import { Confirm } from './common';

export interface Confirmed<T> {
  ask: (target: T) => void;
  busy: boolean;
  note: Note | null;
  dialog: JSX.Element;
}

export function useConfirmed<T>(o: {
  question: (target: T) => ComponentChildren;
  /** More about what will happen, under the question. */
  detail?: (target: T) => ComponentChildren;
  run: (target: T) => Promise<string | undefined | void>;
  confirmLabel?: string;
}): Confirmed<T> {
  const [asking, setAsking] = useState<{ target: T } | null>(null);
  const act = useAction();
  const dialog = (
    <Confirm
      open={asking !== null}
      title={t('confirm.title')}
      busy={act.busy}
      confirmLabel={o.confirmLabel}
      onCancel={() => setAsking(null)}
      onConfirm={() => asking && void act.run(() => o.run(asking.target)).finally(() => setAsking(null))}
    >
      <p>{asking ? o.question(asking.target) : ''}</p>
      {asking && o.detail ? <div class="muted">{o.detail(asking.target)}</div> : null}
    </Confirm>
  );
  return { ask: (target) => setAsking({ target }), busy: act.busy, note: act.note, dialog };
}

/** The removal of a listed thing, confirmed first: then `done` (a reload) and the outcome `removed`. */
export function useRemoval<T>(o: {
  question: (target: T) => ComponentChildren;
  detail?: (target: T) => ComponentChildren;
  remove: (target: T) => Promise<unknown>;
  done: () => void;
  removed: (target: T) => string;
}): Confirmed<T> {
  return useConfirmed<T>({
    question: o.question,
    detail: o.detail,
    run: async (x) => {
      await o.remove(x);
      o.done();
      return o.removed(x);
    },
  });
}

/** The removal of a template, confirmed first. */
export function useTemplateRemoval<T extends { templateId: number; name: string }>(remove: (templateId: number) => Promise<unknown>, done: () => void) {
  return useRemoval<T>({
    question: (x) => t('tpl.askDelete', { name: x.name }),
    remove: (x) => remove(x.templateId),
    done,
    removed: (x) => t('tpl.deleted', { name: x.name }),
  });
}

/** The form's way out without saving. */
export function CancelButton(p: { onClick: () => void }): JSX.Element {
  return (
    <button type="button" onClick={p.onClick}>
      {t('form.cancel')}
    </button>
  );
}
