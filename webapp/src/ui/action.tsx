// One operator action at a time: its busy state and its outcome in the operator's words.
//
//   const action = useAction();
//   <button disabled={action.busy} onClick={() => action.run(async () => { await x(); return t('done'); })}>
//   <Outcome note={action.note} />
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { describeError } from '../core/errors';

export interface Note {
  ok: boolean;
  text: string;
}

export interface Action {
  busy: boolean;
  note: Note | null;
  /** Runs `fn`: its text is the outcome shown; a failure shows why. Resolves true on success. */
  run: (fn: () => Promise<string | undefined | void>) => Promise<boolean>;
  clear: () => void;
}

export function useAction(): Action {
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<Note | null>(null);
  async function run(fn: () => Promise<string | undefined | void>): Promise<boolean> {
    setBusy(true);
    setNote(null);
    try {
      const text = await fn();
      if (text) setNote({ ok: true, text });
      return true;
    } catch (e) {
      setNote({ ok: false, text: describeError(e) });
      return false;
    } finally {
      setBusy(false);
    }
  }
  return { busy, note, run, clear: () => setNote(null) };
}

/** The outcome of the last action, beside its button. */
export function Outcome(p: { note: Note | null; block?: boolean }): JSX.Element | null {
  if (!p.note) return null;
  const Tag = p.block ? 'p' : 'span';
  return (
    <Tag class={p.note.ok ? 'ok-text' : 'error'} role={p.note.ok ? 'status' : 'alert'} data-outcome={p.note.ok ? 'ok' : 'error'}>
      {p.note.text}
    </Tag>
  );
}
