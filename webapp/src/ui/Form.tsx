// The form layer: values, the API's own field rules checked as the operator types and on submit,
// and the server's refusal shown beside the field it names (or above the buttons when it names
// none).
//
//   const form = useForm({ initial: { zone: '', periodKind: 'yesterday' }, rules: REPORT_RULES,
//                          submit: (v) => journal.createReport({ body: v }) });
//   <Form form={form} submitLabel={t('form.save')}>
//     <TextField form={form} name="zone" label={t('reports.zone')} />
//   </Form>
//
// `submit` may throw an ApiError; `fieldCodes` maps the server's error codes to fields where the
// message does not name one (the password change's "invalid_current_password").
import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { isApiError, type ApiError } from '../core/api';
import { describeError } from '../core/errors';
import { t } from '../core/i18n';
import { phase } from '../core/session';
import { Confirm } from './common';
import { checkValue, fieldOfMessage, type Rules } from '../core/validate';

export type Values = Record<string, unknown>;

// What the operator typed into the forms of the page when the session expired, by the page's
// address and the form's id: put back when the same form shows again after the sign-in. Fields
// that hold a secret are not kept.
const shownForms = new Map<string, () => Values>();
const drafts = new Map<string, Values>();
const SECRET_FIELD = /password|secret|pin|key/i;

function draftKey(id: string): string {
  return `${globalThis.location?.hash ?? ''}|${id}`;
}

phase.subscribe((p) => {
  if (p !== 'expired') return;
  for (const [id, values] of shownForms) {
    const kept = Object.fromEntries(Object.entries(values()).filter(([k]) => !SECRET_FIELD.test(k)));
    drafts.set(draftKey(id), kept);
  }
});

export interface FormOptions<V extends Values> {
  initial: V;
  rules?: Rules<V>;
  /** Checks across fields after the field rules (such as two passwords that must match). */
  check?: (values: V) => Partial<Record<keyof V & string, string>> | undefined;
  submit: (values: V) => Promise<unknown>;
  fieldCodes?: Record<string, keyof V & string>;
  /**
   * The fields a refusal names where neither its message nor its code says it plainly (a label
   * in «», a list of issues per field): each with its message.
   */
  serverErrors?: (e: ApiError) => Partial<Record<keyof V & string, string>> | undefined;
  onDone?: (result: unknown) => void;
}

export interface FormState<V extends Values> {
  values: V;
  errors: Partial<Record<keyof V & string, string>>;
  formError: string | undefined;
  submitting: boolean;
  set: (name: keyof V & string, value: unknown) => void;
  setAll: (values: V) => void;
  /** Back to `values` (the initial ones by default) as if nothing was typed: no field checked yet. */
  reset: (values?: V) => void;
  handleSubmit: (e?: Event) => Promise<void>;
  touched: Set<string>;
  blur: (name: keyof V & string) => void;
}

export function useForm<V extends Values>(o: FormOptions<V>): FormState<V> {
  const [values, setValues] = useState<V>(o.initial);
  const [errors, setErrors] = useState<Partial<Record<keyof V & string, string>>>({});
  const [formError, setFormError] = useState<string | undefined>();
  const [submitting, setSubmitting] = useState(false);
  const touched = useRef(new Set<string>()).current;
  const opts = useRef(o);
  opts.current = o;

  function validateAll(v: V): Partial<Record<keyof V & string, string>> {
    const out: Partial<Record<keyof V & string, string>> = {};
    for (const name of Object.keys(v) as (keyof V & string)[]) {
      const msg = checkValue(v[name], opts.current.rules?.[name], v);
      if (msg) out[name] = msg;
    }
    const cross = opts.current.check?.(v);
    if (cross) for (const [k, m] of Object.entries(cross)) if (m && !out[k as keyof V & string]) out[k as keyof V & string] = m as string;
    return out;
  }

  function set(name: keyof V & string, value: unknown): void {
    setValues((prev) => {
      const next = { ...prev, [name]: value } as V;
      if (touched.has(name)) {
        const msg = checkValue(value, opts.current.rules?.[name], next);
        setErrors((e) => ({ ...e, [name]: msg }));
      }
      return next;
    });
  }

  function reset(v: V = opts.current.initial): void {
    touched.clear();
    setErrors({});
    setFormError(undefined);
    setValues(v);
  }

  function blur(name: keyof V & string): void {
    touched.add(name);
    const msg = checkValue(values[name], opts.current.rules?.[name], values);
    setErrors((e) => ({ ...e, [name]: msg }));
  }

  async function handleSubmit(e?: Event): Promise<void> {
    e?.preventDefault();
    if (submitting) return;
    for (const k of Object.keys(values)) touched.add(k);
    const found = validateAll(values);
    setErrors(found);
    if (Object.values(found).some(Boolean)) {
      setFormError(t('form.fixErrors'));
      return;
    }
    setFormError(undefined);
    setSubmitting(true);
    try {
      const result = await opts.current.submit(values);
      opts.current.onDone?.(result);
    } catch (err) {
      const message = describeError(err);
      const named = isApiError(err) && !err.network && !err.forbidden ? opts.current.serverErrors?.(err) : undefined;
      if (named && Object.values(named).some(Boolean)) {
        setErrors((x) => ({ ...x, ...named }));
        setFormError(t('form.fixErrors'));
        return;
      }
      let field: (keyof V & string) | undefined;
      if (isApiError(err) && !err.network && !err.forbidden) {
        field = (err.code && opts.current.fieldCodes?.[err.code]) || (fieldOfMessage(err.serverMessage, Object.keys(values)) as keyof V & string | undefined);
      }
      if (field) setErrors((x) => ({ ...x, [field!]: message }));
      else setFormError(message);
    } finally {
      setSubmitting(false);
    }
  }

  return { values, errors, formError, submitting, set, setAll: setValues, reset, handleSubmit, touched, blur };
}

export function Form<V extends Values>(props: {
  form: FormState<V>;
  submitLabel: string;
  children: ComponentChildren;
  id?: string;
  extraButtons?: ComponentChildren;
  class?: string;
  /**
   * Why the operator may not change what the form shows (their rights): the fields show the values
   * without taking input, no save is offered, and the reason is said.
   */
  readOnly?: string;
  /** A question the operator answers before the form is sent (a change of the site's reach). */
  confirm?: string;
}): JSX.Element {
  const f = props.form;
  const [asking, setAsking] = useState(false);
  const valuesNow = useRef(f.values);
  valuesNow.current = f.values;
  useEffect(() => {
    if (!props.id || props.readOnly !== undefined) return;
    const id = props.id;
    const kept = drafts.get(draftKey(id));
    if (kept) {
      drafts.delete(draftKey(id));
      f.setAll({ ...f.values, ...kept });
    }
    const get = () => valuesNow.current;
    shownForms.set(id, get);
    return () => {
      if (shownForms.get(id) === get) shownForms.delete(id);
    };
  }, [props.id]);
  if (props.readOnly !== undefined) {
    return (
      <form id={props.id} class={props.class ?? 'form'} onSubmit={(e) => e.preventDefault()} noValidate data-read-only>
        <fieldset class="bare" disabled>
          {props.children}
        </fieldset>
        <p class="muted" id={props.id ? `${props.id}-read-only` : undefined}>
          {props.readOnly}
        </p>
      </form>
    );
  }
  return (
    <form
      id={props.id}
      class={props.class ?? 'form'}
      onSubmit={(e) => {
        if (!props.confirm) return void f.handleSubmit(e);
        e.preventDefault();
        setAsking(true);
      }}
      noValidate
    >
      {props.confirm ? (
        <Confirm
          open={asking}
          title={t('confirm.title')}
          onCancel={() => setAsking(false)}
          onConfirm={() => {
            setAsking(false);
            void f.handleSubmit();
          }}
        >
          <p>{props.confirm}</p>
        </Confirm>
      ) : null}
      {props.children}
      {f.formError ? (
        <p class="error" role="alert" data-form-error>
          {f.formError}
        </p>
      ) : null}
      <div class="buttons">
        <button type="submit" disabled={f.submitting} id={props.id ? `${props.id}-submit` : undefined}>
          {f.submitting ? t('form.saving') : props.submitLabel}
        </button>
        {props.extraButtons}
      </div>
    </form>
  );
}

interface FieldProps<V extends Values> {
  form: FormState<V>;
  name: keyof V & string;
  label: string;
  id?: string;
  hint?: string;
}

function FieldFrame<V extends Values>(p: FieldProps<V> & { children: ComponentChildren }): JSX.Element {
  const err = p.form.errors[p.name];
  const id = p.id ?? `f-${p.name}`;
  return (
    <div class={`field${err ? ' invalid' : ''}`} data-field={p.name}>
      <label for={id}>{p.label}</label>
      {p.children}
      {p.hint ? <small class="hint">{p.hint}</small> : null}
      {err ? (
        <small class="field-error" id={`${id}-error`} role="alert">
          {err}
        </small>
      ) : null}
    </div>
  );
}

export function TextField<V extends Values>(
  p: FieldProps<V> & { type?: 'text' | 'password' | 'number' | 'date' | 'datetime-local' | 'time'; autoComplete?: string; placeholder?: string },
): JSX.Element {
  const id = p.id ?? `f-${p.name}`;
  const err = p.form.errors[p.name];
  const v = p.form.values[p.name];
  return (
    <FieldFrame {...p}>
      <input
        id={id}
        name={p.name}
        type={(p.type ?? 'text') as 'text'}
        value={v === undefined || v === null ? '' : String(v)}
        autoComplete={p.autoComplete}
        placeholder={p.placeholder}
        aria-invalid={err ? true : undefined}
        aria-describedby={err ? `${id}-error` : undefined}
        onInput={(e) => p.form.set(p.name, (e.target as HTMLInputElement).value)}
        onBlur={() => p.form.blur(p.name)}
      />
    </FieldFrame>
  );
}

export function SelectField<V extends Values>(
  p: FieldProps<V> & { options: readonly { value: string; label: string }[] },
): JSX.Element {
  const id = p.id ?? `f-${p.name}`;
  const v = p.form.values[p.name];
  return (
    <FieldFrame {...p}>
      <select id={id} name={p.name} value={String(v ?? '')} onChange={(e) => p.form.set(p.name, (e.target as HTMLSelectElement).value)}>
        {p.options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </FieldFrame>
  );
}

export function CheckField<V extends Values>(p: FieldProps<V>): JSX.Element {
  const id = p.id ?? `f-${p.name}`;
  return (
    <div class="field check" data-field={p.name}>
      <label for={id}>
        <input
          id={id}
          type="checkbox"
          checked={Boolean(p.form.values[p.name])}
          onChange={(e) => p.form.set(p.name, (e.target as HTMLInputElement).checked)}
        />{' '}
        {p.label}
      </label>
    </div>
  );
}
