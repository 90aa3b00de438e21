// The parts of a person's card that follow from their passes and passages: the passes (a new one
// issued from here), the recent passages from the journal, and presence: the zones the person is
// a member of, the zones and anti-passback perimeters the access runtime has them inside now.
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { EventList } from '../../ui/EventList';
import { journalOfRef } from '../../core/links';
import { JOURNAL_RIGHT } from '../../core/rights';
import * as journal from '../../core/endpoints/journal';
import * as passes from '../../core/endpoints/passes';
import * as persons from '../../core/endpoints/persons';
import * as policies from '../../core/endpoints/policies';
import { formatDateTime } from '../../core/format';
import { t } from '../../core/i18n';
import { scopesFor } from '../../core/journalStream';
import { href } from '../../core/router';
import { can, rights } from '../../core/session';
import { Outcome, useAction } from '../../ui/action';
import { Badge, Loaded, Note, Section, type Tone } from '../../ui/common';
import { useResource } from '../../ui/resource';
import { validity } from './Identifiers';

export const PASS_TONE: Record<passes.PassState, Tone> = { request: 'info', active: 'ok', suspended: 'warn', revoked: 'off' };

export function PassStateBadge(p: { state: passes.PassState }): JSX.Element {
  return <Badge tone={PASS_TONE[p.state] ?? 'off'}>{t(`pass.state.${p.state}` as 'pass.state.active')}</Badge>;
}

export function PassesSection(p: { person: persons.Person }): JSX.Element {
  const list = useResource((signal) => passes.listPasses({ query: { personId: p.person.personId }, signal }), [p.person.personId]);
  const mayIssue = can('iam.passes.issue_tpl') && p.person.state === 'active';
  return (
    <Section
      title={t('person.passes')}
      id="person-passes"
      actions={
        mayIssue ? (
          <a class="button" id="pass-issue" href={href('pass.new', {}, { personId: p.person.personId })}>
            {t('pass.issue')}
          </a>
        ) : null
      }
    >
      <Loaded r={list}>
        {(l) =>
          !l?.length ? (
            <p class="muted">{t('pass.none')}</p>
          ) : (
            <table class="data" id="passes-of-person">
              <thead>
                <tr>
                  <th scope="col">{t('pass.title')}</th>
                  <th scope="col">{t('pass.state')}</th>
                  <th scope="col">{t('pass.validity')}</th>
                  <th scope="col">{t('pass.timeMode')}</th>
                </tr>
              </thead>
              <tbody>
                {l.map((x) => (
                  <tr key={x.passId} data-pass={x.passId}>
                    <td>
                      <a href={href('pass', { passId: x.passId })}>{x.number ? t('pass.numbered', { n: x.number }) : t('pass.no', { id: x.passId })}</a>
                    </td>
                    <td>
                      <PassStateBadge state={x.state} />
                    </td>
                    <td>{validity(x.validFrom ?? undefined, x.validTo ?? undefined)}</td>
                    <td>{x.ignoreTime ? t('pass.ignoreTime') : t(`pass.timeMode.${x.timeMode ?? 'normal'}` as 'pass.timeMode.normal')}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )
        }
      </Loaded>
    </Section>
  );
}

export function PassagesSection(p: { person: persons.Person }): JSX.Element {
  const may = can([JOURNAL_RIGHT, 'access.config.read']);
  const events = useResource(
    (signal, background) => {
      const scope = scopesFor(rights.value);
      return journal.queryEvents({
        signal,
        background,
        query: { ref: [`person:${p.person.personId}`], category: ['access'], limit: 15, ...(scope ? { scope } : {}) },
      });
    },
    [p.person.personId],
    { enabled: may, pollMs: 30_000 },
  );
  const all = journalOfRef('person', p.person.personId, { category: 'access' });
  return (
    <Section title={t('person.passages')} id="person-passages" actions={all ? <a href={all}>{t('objects.allEvents')}</a> : null}>
      {may ? <Loaded r={events}>{(page) => <EventList id="person-events" events={page.items} />}</Loaded> : <Note kind="warn">{t('common.noRight', { what: t('nav.journal') })}</Note>}
    </Section>
  );
}

export function PresenceSection(p: { person: persons.Person }): JSX.Element {
  const id = p.person.personId;
  const [refresh, setRefresh] = useState(0);
  const member = useResource((signal) => persons.personZones({ params: { personId: id }, signal }), [id, refresh]);
  const zones = useResource((signal) => policies.listZones({ signal }), [], { enabled: can('iam.passes.read') });
  const mayRuntime = can('access.runtime.read');
  const inside = useResource(
    async (signal) => {
      const [z, a] = await Promise.all([policies.presenceOccupancy({ signal, query: {} }), policies.apbOccupancy({ signal, query: {} })]);
      return { zones: z.items.filter((x) => x.personId === id), perimeters: a.items.filter((x) => x.personId === id) };
    },
    [id],
    { enabled: mayRuntime, pollMs: 30_000 },
  );
  const [editing, setEditing] = useState<Set<string> | null>(null);
  const save = useAction();
  const labelOf = (name: string) => zones.data?.find((z) => z.name === name)?.label || name;
  return (
    <Section
      title={t('person.presence')}
      id="person-presence"
      actions={
        can('iam.persons.full') && zones.data?.length && !editing ? (
          <button type="button" onClick={() => setEditing(new Set((member.data ?? []).map((m) => m.zone)))}>
            {t('presence.editZones')}
          </button>
        ) : null
      }
    >
      <h3>{t('presence.memberOf')}</h3>
      {editing ? (
        <div class="form" id="zones-form">
          {(zones.data ?? []).map((z) => (
            <label key={z.name} class="check-line">
              <input
                type="checkbox"
                checked={editing.has(z.name)}
                onChange={(e) => {
                  const on = (e.target as HTMLInputElement).checked;
                  setEditing((prev) => {
                    const s = new Set(prev);
                    if (on) s.add(z.name);
                    else s.delete(z.name);
                    return s;
                  });
                }}
              />{' '}
              {z.label || z.name}
            </label>
          ))}
          <div class="buttons">
            <button
              type="button"
              class="primary"
              disabled={save.busy}
              onClick={() =>
                void save.run(async () => {
                  await persons.setPersonZones({ params: { personId: id }, body: [...editing].map((zone) => ({ zone })) });
                  setEditing(null);
                  setRefresh((r) => r + 1);
                  return t('adm.saved');
                })
              }
            >
              {t('form.save')}
            </button>
            <button type="button" onClick={() => setEditing(null)}>
              {t('form.cancel')}
            </button>
          </div>
        </div>
      ) : (
        <Loaded r={member}>{(m) => (m.length ? <p id="person-zones">{m.map((x) => labelOf(x.zone)).join(', ')}</p> : <p class="muted">{t('presence.noZones')}</p>)}</Loaded>
      )}
      <Outcome note={save.note} />
      <h3>{t('presence.now')}</h3>
      {mayRuntime ? (
        <Loaded r={inside}>
          {(x) =>
            x.zones.length || x.perimeters.length ? (
              <ul class="plain" id="person-inside">
                {x.zones.map((z) => (
                  <li key={`z-${z.zoneName}`}>{t('presence.inZone', { zone: labelOf(z.zoneName ?? ''), since: formatDateTime(z.enteredAt) })}</li>
                ))}
                {x.perimeters.map((a) => (
                  <li key={`p-${a.perimeterName}`}>{t('presence.inPerimeter', { perimeter: a.perimeterName ?? '', since: formatDateTime(a.enteredAt) })}</li>
                ))}
              </ul>
            ) : (
              <p class="muted">{t('presence.nowhere')}</p>
            )
          }
        </Loaded>
      ) : (
        <Note kind="warn">{t('common.noRight', { what: t('presence.now') })}</Note>
      )}
    </Section>
  );
}
