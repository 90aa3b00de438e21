// Access objects: every door, turnstile, barrier and key cabinet with its live state, its operator
// mode, the commands the APIs offer (block, hold open, normal: each confirmed, each journaled by
// the server) and, for the chosen object, its bindings and recent events.
//
// No "open now": the APIs have no remote unlock that goes through the behaviour service, and a
// relay command sent to a door's lock is switched off again by that service (a lock relay on at an
// idle door is a fault it corrects).
import type { JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { EventList } from '../../ui/EventList';
import { equipmentLink, journalOfRef, objectLink } from '../../core/links';
import { JOURNAL_RIGHT } from '../../core/rights';
import { commState, familyOf, objectState, sideState, type ObjectFamily } from '../../ui/states';
import { isApiError } from '../../core/api';
import * as hw from '../../core/endpoints/hw';
import * as journal from '../../core/endpoints/journal';
import * as perm from '../../core/endpoints/perm';
import { formatDateTime } from '../../core/format';
import { t, tOr, type TextKey } from '../../core/i18n';
import { scopesFor } from '../../core/journalStream';
import { deviceStates, LIVE_RIGHT, objectStates, useLiveState, type AccessObjectState } from '../../core/live';
import { href, navigate, type PageProps } from '../../core/router';
import { can, rights } from '../../core/session';
import { useAction, Outcome } from '../../ui/action';
import { Badge, Confirm, ErrorNote, Loaded, Note, PageHead, Section } from '../../ui/common';
import { useResource } from '../../ui/resource';

export const MODE_RIGHT = 'access.runtime.full';

interface Model {
  objects: hw.AccessObject[];
  types: Map<string, hw.AccessObjectType>;
  bindings: hw.Binding[];
  /** The devices by id, where the operator may read them. */
  devices: Map<number, hw.Device>;
}

async function loadModel(signal: AbortSignal): Promise<Model> {
  const [objects, types, bindings, devices] = await Promise.all([
    hw.listAccessObjects({ signal }),
    hw.listAccessObjectTypes({ signal }),
    hw.listBindings({ signal }),
    can(LIVE_RIGHT) ? hw.listDevices({ signal }) : Promise.resolve(null),
  ]);
  return {
    objects: (objects ?? []).sort((a, b) => a.name.localeCompare(b.name, 'ru') || a.accessObjectId - b.accessObjectId),
    types: new Map((types ?? []).map((x) => [x.type, x])),
    bindings: bindings ?? [],
    devices: new Map((devices ?? []).map((d) => [d.deviceId, d])),
  };
}

/** A bound device that does not answer makes the object offline (unknown link states do not). */
function offline(id: number, bindings: hw.Binding[]): boolean {
  const devs = new Set(bindings.filter((b) => b.accessObjectId === id).map((b) => b.deviceId));
  for (const d of devs) if ((deviceStates.value.get(d)?.value.comm ?? '').toLowerCase() === 'offline') return true;
  return false;
}

function familyFor(m: Model, o: hw.AccessObject): ObjectFamily {
  return familyOf(o.type, m.types.get(o.type)?.capabilities?.modeModel);
}

/** The operator modes an object takes, by its family. */
function modesOf(family: ObjectFamily): { blocked: perm.OperatorMode; holdOpen: perm.OperatorMode } | null {
  if (family === 'door') return { blocked: 'door_blocked', holdOpen: 'door_hold_open' };
  if (family === 'cabinet') return { blocked: 'cabinet_blocked', holdOpen: 'cabinet_hold_open' };
  return null;
}

export default function AccessObjects(p: PageProps): JSX.Element {
  useLiveState(can(LIVE_RIGHT));
  const model = useResource((signal) => loadModel(signal), []);
  const selected = p.params.accessObjectId ? Number(p.params.accessObjectId) : undefined;
  const [filter, setFilter] = useState('');
  return (
    <div class="page" id="page-objects">
      <PageHead title={t('nav.objects')}>
        <input type="search" placeholder={t('objects.filter')} aria-label={t('objects.filter')} value={filter} onInput={(e) => setFilter((e.target as HTMLInputElement).value)} />
        <button type="button" onClick={model.reload}>
          {t('common.refresh')}
        </button>
      </PageHead>
      {!can(LIVE_RIGHT) ? <Note kind="warn">{t('objects.noLive')}</Note> : null}
      <Loaded r={model}>
        {(m) => {
          const shown = m.objects.filter((o) => !filter || o.name.toLowerCase().includes(filter.toLowerCase()));
          const chosen = selected !== undefined ? m.objects.find((o) => o.accessObjectId === selected) : undefined;
          return (
            <>
              {selected !== undefined && !chosen ? <Note kind="warn">{t('objects.notFound', { id: selected })}</Note> : null}
              {chosen ? <ObjectDetail key={chosen.accessObjectId} m={m} o={chosen} /> : null}
              {shown.length === 0 ? (
                <p class="muted">{m.objects.length ? t('objects.noneMatch') : t('objects.none')}</p>
              ) : (
                <div class="objects-grid" id="objects">
                  {shown.map((o) => (
                    <ObjectCard key={o.accessObjectId} m={m} o={o} selected={o.accessObjectId === selected} />
                  ))}
                </div>
              )}
            </>
          );
        }}
      </Loaded>
    </div>
  );
}

function liveOf(id: number): AccessObjectState | undefined {
  return objectStates.value.get(id)?.value;
}

function ObjectCard(p: { m: Model; o: hw.AccessObject; selected: boolean }): JSX.Element {
  const family = familyFor(p.m, p.o);
  const st = liveOf(p.o.accessObjectId);
  const shown = objectState(family, st, offline(p.o.accessObjectId, p.m.bindings));
  const link = objectLink(p.o.accessObjectId);
  return (
    <article class={`object${p.selected ? ' selected' : ''}`} data-object={p.o.accessObjectId} data-state={shown.key} data-family={family}>
      <h3>{link ? <a href={link}>{p.o.name || t('objects.unnamed', { id: p.o.accessObjectId })}</a> : p.o.name}</h3>
      <div class="muted">{p.m.types.get(p.o.type)?.typeName ?? p.o.type}</div>
      <div>
        <Badge tone={shown.tone}>{shown.text}</Badge>
        {!p.o.enabled ? <Badge tone="off">{t('objects.disabled')}</Badge> : null}
        {st?.modeRu && st.sessionType ? <span class="muted"> · {st.modeRu}</span> : null}
      </div>
      {st?.personLabel ? <div class="muted">{t('objects.holder', { name: st.personLabel })}</div> : null}
      {family === 'cabinet' && st?.sides?.length ? (
        <ul class="sides">
          {st.sides.map((s) => {
            const ss = sideState(s);
            return (
              <li key={s.side} data-side={s.side}>
                {t('objects.side', { side: s.side })}: <Badge tone={ss.tone}>{ss.text}</Badge>
              </li>
            );
          })}
        </ul>
      ) : null}
      {/* The chosen object's commands are those of its detail: one command panel per object. */}
      {p.selected ? null : <Actions m={p.m} o={p.o} family={family} st={st} />}
    </article>
  );
}

type Action = { kind: 'mode'; mode: perm.OperatorMode } | { kind: 'normal'; mode: string };

function Actions(p: {
  m: Model;
  o: hw.AccessObject;
  family: ObjectFamily;
  st: AccessObjectState | undefined;
  /** The operator mode the access runtime holds, where the page read it. */
  session?: string;
}): JSX.Element | null {
  const [asking, setAsking] = useState<Action | null>(null);
  const action = useAction();
  const busy = action.busy;
  const modes = modesOf(p.family);
  const current = (p.st?.sessionType || p.session || '').trim();
  // The outcome of a command holds while the live state is the one it made: once the object is in
  // that mode and leaves it again (another command, another operator), the outcome is gone.
  const made = useRef<{ mode: string; reached: boolean } | null>(null);
  useEffect(() => {
    const m = made.current;
    if (!m || !action.note) return;
    if (current === m.mode) m.reached = true;
    else if (m.reached) {
      made.current = null;
      action.clear();
    }
  }, [current, action.note]);
  const mayMode = can(MODE_RIGHT) && modes !== null && p.m.types.get(p.o.type)?.capabilities?.features?.operatorSessions !== false;
  if (!mayMode || !modes) return null;
  const inMode = current.endsWith('_blocked') || current.endsWith('_hold_open');
  const name = p.o.name || t('objects.unnamed', { id: p.o.accessObjectId });

  const run = (a: Action) =>
    action
      .run(async () => {
        const id = p.o.accessObjectId;
        made.current = { mode: a.kind === 'normal' ? '' : a.mode, reached: false };
        if (a.kind === 'normal') {
          await perm.deleteAoSession({ params: { accessObjectId: id }, query: { sessionType: a.mode } });
          return t('objects.modeCleared');
        }
        await perm.putAoSession({ params: { accessObjectId: id }, body: { sessionType: a.mode, importance: 'warning', startedAtMs: Date.now() } });
        return t('objects.modeSet', { mode: t(`objects.mode.${a.mode}` as TextKey) });
      })
      .finally(() => setAsking(null));

  const question = (a: Action): string =>
    a.kind === 'mode' ? t('objects.askMode', { name, mode: t(`objects.mode.${a.mode}` as TextKey) }) : t('objects.askNormal', { name });

  return (
    <div class="actions" data-actions={p.o.accessObjectId}>
      <button type="button" data-action="block" disabled={busy || current === modes.blocked} onClick={() => setAsking({ kind: 'mode', mode: modes.blocked })}>
        {t('objects.block')}
      </button>
      <button type="button" data-action="hold" disabled={busy || current === modes.holdOpen} onClick={() => setAsking({ kind: 'mode', mode: modes.holdOpen })}>
        {t(p.family === 'cabinet' ? 'objects.holdCabinet' : 'objects.hold')}
      </button>
      <button type="button" data-action="normal" disabled={busy || !inMode} onClick={() => setAsking({ kind: 'normal', mode: current })}>
        {t('objects.normal')}
      </button>
      <Outcome note={action.note} />
      <Confirm
        open={asking !== null}
        title={t('confirm.title')}
        busy={busy}
        onCancel={() => setAsking(null)}
        onConfirm={() => asking && void run(asking)}
      >
        <p>{asking ? question(asking) : ''}</p>
        <p class="muted">{t('objects.journaled')}</p>
      </Confirm>
    </div>
  );
}

function ObjectDetail(p: { m: Model; o: hw.AccessObject }): JSX.Element {
  const family = familyFor(p.m, p.o);
  const st = liveOf(p.o.accessObjectId);
  const shown = objectState(family, st, offline(p.o.accessObjectId, p.m.bindings));
  const bound = p.m.bindings.filter((b) => b.accessObjectId === p.o.accessObjectId);
  const mayEvents = can([JOURNAL_RIGHT, 'access.config.read']);
  // The recent events follow the object's state: a new state usually means a new event.
  const stateAt = objectStates.value.get(p.o.accessObjectId)?.at ?? 0;
  const events = useResource(
    (signal, background) => {
      const scope = scopesFor(rights.value);
      return journal.queryEvents({ signal, background, query: { ref: [`access_object:${p.o.accessObjectId}`], limit: 10, ...(scope ? { scope } : {}) } });
    },
    [p.o.accessObjectId, stateAt],
    { enabled: mayEvents, pollMs: 30_000 },
  );
  const sessions = useResource((signal) => perm.listAoSessions({ signal }), [stateAt], { enabled: can('access.runtime.read') });
  const mine = (sessions.data?.items ?? []).filter((s) => s.accessObjectId === p.o.accessObjectId);
  useEffect(() => {
    document.getElementById('object-detail')?.scrollIntoView({ block: 'nearest' });
  }, [p.o.accessObjectId]);
  const all = journalOfRef('access_object', p.o.accessObjectId);

  return (
    <Section
      title={p.o.name || t('objects.unnamed', { id: p.o.accessObjectId })}
      id="object-detail"
      actions={
        <button type="button" onClick={() => navigate(href('objects'))}>
          {t('common.close')}
        </button>
      }
    >
      <div class="detail-grid">
        <div>
          <dl class="props">
            <dt>{t('objects.type')}</dt>
            <dd>{p.m.types.get(p.o.type)?.typeName ?? p.o.type}</dd>
            <dt>{t('objects.state')}</dt>
            <dd id="object-state" data-state={shown.key}>
              <Badge tone={shown.tone}>{shown.text}</Badge>
            </dd>
            <dt>{t('objects.modeNow')}</dt>
            <dd id="object-mode">{st?.sessionType ? (st.modeRu ?? st.sessionType) : t('objects.modeNone')}</dd>
            {st?.personLabel ? (
              <>
                <dt>{t('objects.lastPerson')}</dt>
                <dd>{st.personLabel}</dd>
              </>
            ) : null}
            {mine.length ? (
              <>
                <dt>{t('objects.sessions')}</dt>
                <dd>
                  {mine.map((s) => (
                    <div key={s.sessionType}>
                      {tOr(`objects.mode.${s.sessionType}`, s.sessionType)} {s.startedAtMs ? t('objects.since', { time: formatDateTime(s.startedAtMs) }) : ''}
                    </div>
                  ))}
                </dd>
              </>
            ) : null}
          </dl>
          <Actions m={p.m} o={p.o} family={family} st={st} session={mine.find((x) => (perm.OPERATOR_MODES as readonly string[]).includes(x.sessionType))?.sessionType} />
          {family === 'turnstile' || family === 'barrier' ? <p class="muted">{t('objects.noCommands')}</p> : null}
        </div>
        <div>
          <h3>{t('objects.bindings')}</h3>
          {bound.length === 0 ? (
            <p class="muted">{t('objects.noBindings')}</p>
          ) : (
            <ul class="plain">
              {bound.map((b) => {
                const ds = deviceStates.value.get(b.deviceId)?.value;
                const cs = commState(ds?.comm);
                const link = equipmentLink('device', b.deviceId);
                const label = t('objects.binding', {
                  type: tOr(`component.${b.componentType}`, b.componentType),
                  no: b.componentAccObjNo,
                  device: hw.deviceLabel(p.m.devices.get(b.deviceId), b.deviceId),
                  out: b.componentDevNo,
                });
                return (
                  <li key={`${b.componentType}-${b.componentAccObjNo}`}>
                    {link ? <a href={link}>{label}</a> : label} <Badge tone={cs.tone}>{cs.text}</Badge>
                  </li>
                );
              })}
            </ul>
          )}
        </div>
      </div>
      {mayEvents ? (
        <>
          <h3>
            {t('objects.recent')} {all ? <a href={all}>{t('objects.allEvents')}</a> : null}
          </h3>
          <Loaded r={events}>{(page) => <EventList id="object-events" events={page.items} />}</Loaded>
        </>
      ) : null}
      {events.error && isApiError(events.error) && events.error.forbidden ? <ErrorNote error={events.error} /> : null}
    </Section>
  );
}

