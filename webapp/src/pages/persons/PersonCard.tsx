// A person's card: the details (created here too), custom fields, identifiers (cards and the
// PIN), passes, recent passages and presence; the person's state (active, suspended, archived)
// and deletion with the person's passes, each confirmed.
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { PASSES_RIGHT } from '../../core/rights';
import * as persons from '../../core/endpoints/persons';
import { formatDateTime, utc } from '../../core/format';
import { t } from '../../core/i18n';
import { href, navigate, type PageProps } from '../../core/router';
import { can } from '../../core/session';
import { Outcome } from '../../ui/action';
import { Loaded, Note, PageHead, Section } from '../../ui/common';
import { Form, SelectField, TextField, useForm } from '../../ui/Form';
import { CancelButton, useConfirmed } from '../../ui/confirmed';
import { useResource } from '../../ui/resource';
import { PersonState } from './Persons';
import { CustomFieldsSection } from './CustomFields';
import { IdentifiersSection } from './Identifiers';
import { PassesSection, PassagesSection, PresenceSection } from './PersonActivity';
import { invalidatePersons, kindWord, PersonsTabs } from './shared';

export default function PersonCard(p: PageProps): JSX.Element {
  const id = p.params.personId ? Number(p.params.personId) : undefined;
  const [refresh, setRefresh] = useState(0);
  const person = useResource((signal) => persons.getPerson({ params: { personId: id! }, signal }), [id, refresh], { enabled: id !== undefined });
  if (id === undefined) {
    return (
      <div class="page" id="page-person-new">
        <PageHead title={t('persons.new')} />
        <PersonsTabs />
        <Section title={t('person.details')} id="person-details">
          <PersonForm onDone={(x) => navigate(href('person', { personId: x.personId }), { replace: true })} onCancel={() => navigate(href('persons'))} />
        </Section>
      </div>
    );
  }
  return (
    <div class="page" id="page-person">
      <Loaded r={person}>
        {(x) => <Card key={x.personId} person={x} reload={() => setRefresh((r) => r + 1)} />}
      </Loaded>
    </div>
  );
}

function Card(p: { person: persons.Person; reload: () => void }): JSX.Element {
  const x = p.person;
  const [editing, setEditing] = useState(false);
  const mayChange = can('iam.persons.full');
  const name = persons.personName(x);
  const act = useConfirmed<'delete' | persons.PersonState>({
    question: (what) => (what === 'delete' ? t('person.askDelete', { name }) : t('person.askState', { name, state: t(`person.state.${what}` as 'person.state.active') })),
    detail: (what) => (what === 'archived' ? t('person.archiveNote') : what === 'delete' ? t('person.deleteNote') : null),
    run: async (what) => {
      if (what === 'delete') {
        await persons.deletePerson({ params: { personId: x.personId } });
        invalidatePersons();
        navigate(href('persons'), { replace: true });
        return;
      }
      await persons.updatePerson({ params: { personId: x.personId }, body: { state: what } });
      invalidatePersons();
      p.reload();
      return t('person.stateSet', { state: t(`person.state.${what}` as 'person.state.active') });
    },
  });

  return (
    <>
      <PageHead title={name}>
        <PersonState state={x.state} />
        {mayChange ? (
          <>
            <button type="button" id="person-edit" onClick={() => setEditing(true)} disabled={editing}>
              {t('adm.edit')}
            </button>
            {x.state !== 'active' ? (
              <button type="button" id="person-activate" onClick={() => act.ask('active')}>
                {t('person.activate')}
              </button>
            ) : (
              <button type="button" id="person-suspend" onClick={() => act.ask('suspended')}>
                {t('person.suspend')}
              </button>
            )}
            {x.state !== 'archived' ? (
              <button type="button" id="person-archive" onClick={() => act.ask('archived')}>
                {t('person.archive')}
              </button>
            ) : null}
            <button type="button" class="danger" id="person-delete" onClick={() => act.ask('delete')}>
              {t('adm.delete')}
            </button>
          </>
        ) : null}
      </PageHead>
      <PersonsTabs />
      <Outcome note={act.note} block />
      <div class="grid">
        <Section title={t('person.details')} id="person-details">
          {editing ? (
            <PersonForm
              person={x}
              onDone={() => {
                setEditing(false);
                invalidatePersons();
                p.reload();
              }}
              onCancel={() => setEditing(false)}
            />
          ) : (
            <dl class="props">
              <dt>{t('persons.name')}</dt>
              <dd id="person-name">{name}</dd>
              <dt>{t('persons.kind')}</dt>
              <dd>{kindWord(x.kind)}</dd>
              <dt>{t('persons.state')}</dt>
              <dd>
                <PersonState state={x.state} />
              </dd>
              <dt>{t('persons.escort')}</dt>
              <dd>{x.requiresEscort ? t('person.requiresEscort') : x.canEscort ? t('person.canEscort') : t('adm.no')}</dd>
              <dt>{t('persons.id')}</dt>
              <dd>{x.personId}</dd>
              <dt>{t('adm.created')}</dt>
              <dd>{formatDateTime(utc(x.createdAt))}</dd>
              <dt>{t('adm.updated')}</dt>
              <dd>{formatDateTime(utc(x.updatedAt))}</dd>
            </dl>
          )}
        </Section>
        <CustomFieldsSection person={x} />
      </div>
      {can(PASSES_RIGHT) ? <IdentifiersSection person={x} /> : <Note kind="warn">{t('common.noRight', { what: t('person.identifiers') })}</Note>}
      {can(PASSES_RIGHT) ? <PassesSection person={x} /> : null}
      <div class="grid">
        <PassagesSection person={x} />
        <PresenceSection person={x} />
      </div>
      {act.dialog}
    </>
  );
}

type PersonValues = { displayName: string; kind: string; state: string; escort: string };

function PersonForm(p: { person?: persons.Person; onDone: (x: persons.Person) => void; onCancel: () => void }): JSX.Element {
  const x = p.person;
  const form = useForm<PersonValues>({
    initial: {
      displayName: x?.displayName ?? '',
      kind: x?.kind ?? 'person',
      state: x?.state ?? 'active',
      escort: x?.requiresEscort ? 'requires' : x?.canEscort ? 'can' : '',
    },
    rules: persons.PERSON_RULES,
    submit: (v) => {
      const body: persons.PersonInput = {
        displayName: v.displayName.trim(),
        kind: v.kind.trim(),
        state: v.state as persons.PersonState,
        requiresEscort: v.escort === 'requires',
        canEscort: v.escort === 'can',
      };
      return x ? persons.updatePerson({ params: { personId: x.personId }, body }) : persons.createPerson({ body });
    },
    serverErrors: (e) => (/requiresEscort|canEscort/.test(e.serverMessage) ? { escort: e.serverMessage } : undefined),
    onDone: (r) => {
      invalidatePersons();
      p.onDone(r as persons.Person);
    },
  });
  return (
    <Form
      form={form}
      id="person-form"
      submitLabel={x ? t('form.save') : t('persons.create')}
      extraButtons={<CancelButton onClick={p.onCancel} />}
    >
      <TextField form={form} name="displayName" label={t('persons.name')} id="person-name-input" />
      <TextField form={form} name="kind" label={t('persons.kind')} hint={t('person.kindHint')} />
      <SelectField
        form={form}
        name="state"
        label={t('persons.state')}
        options={persons.PERSON_STATES.map((s) => ({ value: s, label: t(`person.state.${s}` as 'person.state.active') }))}
      />
      <SelectField
        form={form}
        name="escort"
        label={t('persons.escort')}
        options={[
          { value: '', label: t('person.noEscort') },
          { value: 'requires', label: t('person.requiresEscort') },
          { value: 'can', label: t('person.canEscort') },
        ]}
      />
    </Form>
  );
}

