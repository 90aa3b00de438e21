// A person's identifiers: cards with their code as stored and as a decimal number, state and
// validity; a new card whose code is typed as the site writes it (decimal or hexadecimal) and
// shown as it will be stored before it is saved; blocking, loss, withdrawal (final) and reissue
// under a new code; the PIN, which is set or removed and never shown.
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { journalOfRef } from '../../core/links';
import { isApiError, type ApiError } from '../../core/api';
import { CARD_FORMATS, normalizeCardCode } from '../../core/cardCode';
import * as passes from '../../core/endpoints/passes';
import * as persons from '../../core/endpoints/persons';
import { formatDateTime, today, utc } from '../../core/format';
import { t } from '../../core/i18n';
import { resolvePeriod } from '../../core/periodRule';
import { href } from '../../core/router';
import { can } from '../../core/session';
import { PIN_RULE } from '../../core/endpoints/persons';
import { Outcome, useAction } from '../../ui/action';
import { Badge, Confirm, Loaded, Section, type Tone } from '../../ui/common';
import { Form, SelectField, TextField, useForm } from '../../ui/Form';
import { CancelButton, useConfirmed } from '../../ui/confirmed';
import { Options } from '../../ui/Options';
import { useResource } from '../../ui/resource';

const STATE_TONE: Record<persons.IdentifierState, Tone> = { active: 'ok', blocked: 'warn', lost: 'bad', detached: 'off', withdrawn: 'off' };

export function isPin(i: Pick<persons.Identifier, 'type'>): boolean {
  return i.type.trim().toLowerCase() === 'pin';
}

/** How an identifier reads: a card by its code (and decimal value), a PIN without its code. */
export function identifierLabel(i: persons.Identifier): string {
  if (isPin(i)) return t('ident.pinHidden');
  const n = i.code ? normalizeCardCode(i.code, 'hex') : null;
  return n?.ok ? t('ident.cardCode', { code: i.code ?? '', decimal: n.decimal }) : i.code ?? '';
}

/**
 * What a 409 on a card names: "identifier "card" "0a1b2c3d" is already in use by identifierId 5"
 * becomes who holds that card, with a link to them.
 */
async function conflictText(e: ApiError): Promise<JSX.Element | string> {
  const m = /identifierId (\d+)/.exec(e.serverMessage);
  const code = /"card" "([^"]+)"/.exec(e.serverMessage)?.[1] ?? '';
  if (!m) return e.serverMessage;
  const other = await persons.getIdentifier({ params: { identifierId: Number(m[1]) } }).catch(() => null);
  if (!other?.personId) return t('ident.conflictFree', { code, id: m[1]! });
  const owner = await persons.getPerson({ params: { personId: other.personId } }).catch(() => undefined);
  return (
    <span>
      {t('ident.conflictHeld', { code })} <a href={href('person', { personId: other.personId })}>{persons.personName(owner, other.personId)}</a>
    </span>
  );
}

export function IdentifiersSection(p: { person: persons.Person }): JSX.Element {
  const [refresh, setRefresh] = useState(0);
  const list = useResource((signal) => persons.listIdentifiers({ query: { personId: p.person.personId }, signal }), [p.person.personId, refresh]);
  const reload = () => setRefresh((r) => r + 1);
  const [adding, setAdding] = useState(false);
  return (
    <Section
      title={t('person.identifiers')}
      id="person-identifiers"
      actions={
        can('iam.passes.add') && p.person.state !== 'archived' ? (
          <button type="button" id="card-add" onClick={() => setAdding(true)} disabled={adding}>
            {t('ident.addCard')}
          </button>
        ) : null
      }
    >
      {p.person.state === 'archived' ? <p class="muted">{t('ident.archivedOwner')}</p> : null}
      {adding ? (
        <CardForm
          personId={p.person.personId}
          onDone={() => {
            setAdding(false);
            reload();
          }}
          onCancel={() => setAdding(false)}
        />
      ) : null}
      <Loaded r={list}>
        {(l) =>
          !l?.length ? (
            <p class="muted">{t('ident.none')}</p>
          ) : (
            <table class="data" id="identifiers">
              <thead>
                <tr>
                  <th scope="col">{t('ident.type')}</th>
                  <th scope="col">{t('ident.code')}</th>
                  <th scope="col">{t('ident.state')}</th>
                  <th scope="col">{t('ident.validity')}</th>
                  <th scope="col">{t('ident.kind')}</th>
                  <th scope="col" />
                </tr>
              </thead>
              <tbody>
                {l.map((i) => (
                  <IdentifierRow key={i.identifierId} i={i} onChanged={reload} />
                ))}
              </tbody>
            </table>
          )
        }
      </Loaded>
      <PinFactor person={p.person} />
    </Section>
  );
}

type Ask = { kind: 'state'; state: persons.IdentifierState } | { kind: 'delete' } | { kind: 'reissue' };

function IdentifierRow(p: { i: persons.Identifier; onChanged: () => void }): JSX.Element {
  const i = p.i;
  const [asking, setAsking] = useState<Ask | null>(null);
  const [newCode, setNewCode] = useState('');
  const act = useAction();
  const full = can('iam.passes.full');
  const withdrawn = i.state === 'withdrawn';
  const fresh = newCode ? normalizeCardCode(newCode, 'auto') : null;
  const run = (a: Ask) =>
    act
      .run(async () => {
        const id = { identifierId: i.identifierId };
        if (a.kind === 'delete') await persons.deleteIdentifier({ params: id });
        else if (a.kind === 'reissue') {
          if (!fresh?.ok) throw new Error(fresh?.error ?? t('card.empty'));
          await persons.reissueIdentifier({ params: id, body: { code: fresh.code } });
        } else await persons.updateIdentifier({ params: id, body: { state: a.state } });
        p.onChanged();
        return t('adm.done');
      })
      .finally(() => setAsking(null));
  const question = (a: Ask): string =>
    a.kind === 'delete' ? t('ident.askDelete', { label: identifierLabel(i) }) : a.kind === 'reissue' ? t('ident.askReissue', { label: identifierLabel(i) }) : t(`ident.ask.${a.state}` as 'ident.ask.lost', { label: identifierLabel(i) });
  return (
    <tr data-identifier={i.identifierId} data-state={i.state} data-code={i.code ?? ''}>
      <td>{isPin(i) ? t('ident.pin') : i.type === 'card' ? t('ident.card') : i.type}</td>
      <td>
        {identifierLabel(i)}{' '}
        {journalOfRef('identifier', i.identifierId) ? (
          <a href={journalOfRef('identifier', i.identifierId)} data-journal={i.identifierId}>
            {t('ident.journal')}
          </a>
        ) : null}
      </td>
      <td>
        <Badge tone={STATE_TONE[i.state] ?? 'off'}>{t(`ident.state.${i.state}` as 'ident.state.active')}</Badge>
      </td>
      <td>{validity(i.validFrom, i.validTo)}</td>
      <td>{i.kind ? t(`ident.kind.${i.kind}` as 'ident.kind.regular') : ''}</td>
      <td class="actions">
        {full && !withdrawn ? (
          <>
            {i.state === 'active' ? (
              <button type="button" data-action="block" onClick={() => setAsking({ kind: 'state', state: 'blocked' })}>
                {t('ident.block')}
              </button>
            ) : (
              <button type="button" data-action="activate" onClick={() => setAsking({ kind: 'state', state: 'active' })}>
                {t('ident.activate')}
              </button>
            )}
            <button type="button" data-action="lost" onClick={() => setAsking({ kind: 'state', state: 'lost' })}>
              {t('ident.lost')}
            </button>
            <button type="button" data-action="withdraw" onClick={() => setAsking({ kind: 'state', state: 'withdrawn' })}>
              {t('ident.withdraw')}
            </button>
            {!isPin(i) ? (
              <button type="button" data-action="reissue" onClick={() => setAsking({ kind: 'reissue' })}>
                {t('ident.reissue')}
              </button>
            ) : null}
          </>
        ) : null}
        {full ? (
          <button type="button" class="danger" data-action="delete" onClick={() => setAsking({ kind: 'delete' })}>
            {t('adm.delete')}
          </button>
        ) : null}
        <Outcome note={act.note} />
        <Confirm open={asking !== null} title={t('confirm.title')} busy={act.busy} onCancel={() => setAsking(null)} onConfirm={() => asking && void run(asking)}>
          <p>{asking ? question(asking) : ''}</p>
          {asking?.kind === 'state' && asking.state === 'withdrawn' ? <p class="muted">{t('ident.withdrawNote')}</p> : null}
          {asking?.kind === 'state' && asking.state === 'lost' ? <p class="muted">{t('ident.lostNote')}</p> : null}
          {asking?.kind === 'reissue' ? (
            <label class="field">
              {t('ident.newCode')}
              <input type="text" id="reissue-code" value={newCode} onInput={(e) => setNewCode((e.target as HTMLInputElement).value)} />
              {fresh ? <small class={fresh.ok ? 'hint' : 'field-error'}>{fresh.ok ? t('card.stored', { code: fresh.code, decimal: fresh.decimal }) : fresh.error}</small> : null}
              <small class="muted">{t('ident.reissueNote')}</small>
            </label>
          ) : null}
        </Confirm>
      </td>
    </tr>
  );
}

/** A date of a validity as the operator reads dates: "2026-12-17" is 17.12.2026, a moment its date and time. */
function validityDate(v: string | undefined): string {
  if (!v) return '…';
  const d = /^(\d{4})-(\d{2})-(\d{2})$/.exec(v.trim());
  if (d) return `${d[3]}.${d[2]}.${d[1]}`;
  const shown = formatDateTime(v);
  return shown === t('format.none') ? v : shown;
}

export function validity(from: string | undefined, to: string | undefined): string {
  if (!from && !to) return t('ident.unlimited');
  return t('ident.range', { from: validityDate(from), to: validityDate(to) });
}

type CardValues = { code: string; format: string; kind: string; template: string; validFrom: string; validTo: string };

function CardForm(p: { personId: number; onDone: () => void; onCancel: () => void }): JSX.Element {
  const templates = useResource((signal) => passes.listIdentifierTemplates({ signal }), [], { enabled: can('iam.templates.read') });
  const [conflict, setConflict] = useState<JSX.Element | string | null>(null);
  const form = useForm<CardValues>({
    initial: { code: '', format: 'auto', kind: 'regular', template: '', validFrom: '', validTo: '' },
    rules: {
      code: {
        required: true,
        check: (v, all) => {
          const n = normalizeCardCode(v, String(all.format));
          return n.ok ? undefined : n.error;
        },
      },
    },
    submit: async (v) => {
      setConflict(null);
      const n = normalizeCardCode(v.code, v.format);
      if (!n.ok) throw new Error(n.error);
      try {
        return await persons.createIdentifier({
          body: { personId: p.personId, type: 'card', code: n.code, kind: v.kind, validFrom: v.validFrom || null, validTo: v.validTo || null },
        });
      } catch (e) {
        if (isApiError(e) && e.status === 409) setConflict(await conflictText(e));
        throw e;
      }
    },
    serverErrors: (e) => (e.status === 409 ? { code: t('ident.conflict') } : /valid(From|To)/.test(e.serverMessage) ? { validTo: e.serverMessage } : undefined),
    onDone: p.onDone,
  });
  const n = form.values.code.trim() ? normalizeCardCode(form.values.code, form.values.format) : null;
  const pickTemplate = (id: string) => {
    form.set('template', id);
    const tpl = templates.data?.find((x) => String(x.templateId) === id);
    if (!tpl) return;
    const r = resolvePeriod(tpl.validityRule, today(), tpl.validityUntil);
    if (tpl.cardKind) form.set('kind', tpl.cardKind);
    if (r) {
      form.set('validFrom', r.from ?? '');
      form.set('validTo', r.to ?? '');
    }
  };
  return (
    <Form
      form={form}
      id="card-form"
      submitLabel={t('ident.saveCard')}
      extraButtons={<CancelButton onClick={p.onCancel} />}
    >
      <div class="form-row">
        <TextField form={form} name="code" label={t('ident.code')} id="card-code" autoComplete="off" />
        <SelectField form={form} name="format" label={t('card.format')} id="card-format" options={CARD_FORMATS.map((f) => ({ value: f, label: t(`card.format.${f}` as 'card.format.auto') }))} />
      </div>
      <p class={n && !n.ok ? 'error' : 'hint'} id="card-normalized" data-code={n?.ok ? n.code : ''}>
        {n ? (n.ok ? t('card.stored', { code: n.code, decimal: n.decimal }) : n.error) : t('card.storedHint')}
      </p>
      {conflict ? (
        <p class="error" id="card-conflict" role="alert">
          {conflict}
        </p>
      ) : null}
      {templates.data?.length ? (
        <div class="field" data-field="template">
          <label for="card-template">{t('ident.template')}</label>
          <select id="card-template" value={form.values.template} onChange={(e) => pickTemplate((e.target as HTMLSelectElement).value)}>
            <Options items={templates.data} value={(x) => x.templateId} label={(x) => x.name} none={t('adm.none')} />
          </select>
        </div>
      ) : null}
      <SelectField form={form} name="kind" label={t('ident.kind')} options={passes.CARD_KINDS.map((k) => ({ value: k, label: t(`ident.kind.${k}`) }))} />
      <div class="form-row">
        <TextField form={form} name="validFrom" label={t('ident.validFrom')} type="date" />
        <TextField form={form} name="validTo" label={t('ident.validTo')} type="date" />
      </div>
    </Form>
  );
}

function PinFactor(p: { person: persons.Person }): JSX.Element {
  const [refresh, setRefresh] = useState(0);
  const status = useResource((signal) => persons.getPin({ params: { personId: p.person.personId }, signal }), [p.person.personId, refresh]);
  const [setting, setSetting] = useState(false);
  const act = useConfirmed<persons.Person>({
    question: (x) => t('pin.askRemove', { name: persons.personName(x) }),
    run: async (x) => {
      await persons.deletePin({ params: { personId: x.personId } });
      setRefresh((r) => r + 1);
      return t('pin.removed');
    },
  });
  const full = can('iam.persons.full');
  const form = useForm<{ pin: string; repeat: string }>({
    initial: { pin: '', repeat: '' },
    rules: { pin: PIN_RULE, repeat: { required: true } },
    check: (v) => (v.pin !== v.repeat ? { repeat: t('pin.mismatch') } : undefined),
    submit: (v) => persons.setPin({ params: { personId: p.person.personId }, body: { pin: v.pin } }),
    onDone: () => {
      setSetting(false);
      form.setAll({ pin: '', repeat: '' });
      setRefresh((r) => r + 1);
    },
  });
  return (
    <div class="pin" id="person-pin">
      <h3>{t('pin.title')}</h3>
      <Loaded r={status}>
        {(s) => (
          <p id="pin-status" data-has-pin={s.hasPin ? 'yes' : 'no'}>
            {s.hasPin ? t('pin.set', { time: formatDateTime(utc(s.updatedAt)) }) : t('pin.notSet')}{' '}
            {full ? (
              <>
                <button type="button" id="pin-change" onClick={() => setSetting(true)} disabled={setting}>
                  {s.hasPin ? t('pin.change') : t('pin.setNew')}
                </button>
                {s.hasPin ? (
                  <button type="button" id="pin-remove" onClick={() => act.ask(p.person)}>
                    {t('pin.remove')}
                  </button>
                ) : null}
              </>
            ) : null}
          </p>
        )}
      </Loaded>
      {setting ? (
        <Form
          form={form}
          id="pin-form"
          class="form inline"
          submitLabel={t('pin.save')}
          extraButtons={<CancelButton onClick={() => setSetting(false)} />}
        >
          <TextField form={form} name="pin" label={t('pin.new')} type="password" autoComplete="new-password" />
          <TextField form={form} name="repeat" label={t('pin.repeat')} type="password" autoComplete="new-password" />
        </Form>
      ) : null}
      <Outcome note={act.note} />
      {act.dialog}
    </div>
  );
}
