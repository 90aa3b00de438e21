// The video service: its address (the server masks the user information; the page masks it again
// should it ever come through) and the probe of it, the cameras it lists and the selection saved
// here with each camera's live state, the access objects whose video journal names a camera with
// their recording (switched on and off here) and a snapshot for the journal, and the archive
// playback of a camera (its player's position and mode, and its commands).
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import * as eq from '../../core/endpoints/equipment';
import * as hw from '../../core/endpoints/hw';
import * as journal from '../../core/endpoints/journal';
import * as pf from '../../core/endpoints/platform';
import { formatDateTime, fromLocalInput, toLocalInput } from '../../core/format';
import { t, tOr } from '../../core/i18n';
import { JOURNAL_RIGHT } from '../../core/rights';
import { EventList } from '../../ui/EventList';
import type { PageProps } from '../../core/router';
import { can } from '../../core/session';
import { Outcome, useAction } from '../../ui/action';
import { Badge, ColumnHeads, Loaded, Note, PageHead, Section } from '../../ui/common';
import { Form, TextField, useForm } from '../../ui/Form';
import { useResource } from '../../ui/resource';
import { SystemTabs } from './shared';

export default function Video(_p: PageProps): JSX.Element {
  const view = useResource((signal) => pf.getVideo({ signal }), []);
  const mayChange = can(eq.RIGHTS.full);
  return (
    <div class="page" id="page-video">
      <PageHead title={t('nav.video')}>
        <button type="button" onClick={view.reload}>
          {t('common.refresh')}
        </button>
      </PageHead>
      <SystemTabs />
      <Loaded r={view}>
        {(v) => (
          <>
            <Service v={v} mayChange={mayChange} onView={view.reload} />
            {v.baseUrl ? <Cameras v={v} mayChange={mayChange} onView={view.reload} /> : null}
            {v.baseUrl ? <Objects v={v} mayChange={mayChange} /> : null}
            {v.baseUrl && mayChange ? <Playback v={v} /> : null}
          </>
        )}
      </Loaded>
    </div>
  );
}

function Service(p: { v: pf.VideoView; mayChange: boolean; onView: () => void }): JSX.Element {
  const st = p.v.status;
  const form = useForm<{ baseUrl: string }>({
    initial: { baseUrl: '' },
    submit: async (x) => {
      await pf.putVideo({ body: { baseUrl: x.baseUrl.trim() } });
      form.set('baseUrl', '');
      p.onView();
    },
  });
  return (
    <Section title={t('video.service')} id="video-service">
      <dl class="props">
        <dt>{t('video.address')}</dt>
        <dd id="video-address">{p.v.baseUrl ? pf.maskUserInfo(p.v.baseUrl) : t('video.none')}</dd>
        <dt>{t('video.streams')}</dt>
        <dd id="video-streams">{p.v.streamBaseUrl ? pf.maskUserInfo(p.v.streamBaseUrl) : t('format.none')}</dd>
        {st ? (
          <>
            <dt>{t('video.probe')}</dt>
            <dd id="video-probe" data-reachable={st.restReachable ? 'yes' : 'no'}>
              <Badge tone={st.restReachable ? 'ok' : st.networkReachable ? 'warn' : 'bad'}>{t(st.restReachable ? 'video.reachable' : st.networkReachable ? 'video.noApi' : 'video.unreachable')}</Badge>{' '}
              {st.cameraCount ? t('video.cameraCount', { n: st.cameraCount }) : ''} {st.error ? <span class="error">{st.error}</span> : null}{' '}
              {st.checkedAt ? <span class="muted">{formatDateTime(st.checkedAt)}</span> : null}
            </dd>
            {st.standIn ? (
              <dd id="video-standin" class="warn">
                <Badge tone="warn">{t('video.standIn')}</Badge> {t('video.standInHint')}
              </dd>
            ) : null}
          </>
        ) : null}
      </dl>
      {p.mayChange ? (
        <Form form={form} id="video-form" class="form inline" submitLabel={t('video.setAddress')}>
          <TextField form={form} name="baseUrl" label={t('video.newAddress')} hint={t('video.addressHint')} autoComplete="off" />
        </Form>
      ) : null}
    </Section>
  );
}

function LiveState(p: { cameraId: string }): JSX.Element {
  const s = useResource((signal, background) => pf.cameraLiveState({ signal, background, params: { cameraId: p.cameraId } }), [p.cameraId], { pollMs: 15_000 });
  if (s.error && !s.data) return <Badge tone="bad">{t('video.unreachable')}</Badge>;
  if (!s.data) return <span class="muted">{t('app.loading')}</span>;
  const x = s.data;
  return (
    <span data-camera-state={x.status ?? ''}>
      <Badge tone={x.reachable ? 'ok' : 'bad'}>{x.statusText || t(x.reachable ? 'video.online' : 'video.offline')}</Badge> {x.recording ? <Badge tone="warn">{t('video.recording')}</Badge> : null}{' '}
      {x.error ? <span class="error">{x.error}</span> : null}
    </span>
  );
}

function Cameras(p: { v: pf.VideoView; mayChange: boolean; onView: () => void }): JSX.Element {
  const saved = (p.v.savedCameras ?? []).map((c) => c.cameraId);
  const [listed, setListed] = useState<string[] | null>(null);
  const [picked, setPicked] = useState<Set<string>>(new Set(saved));
  const action = useAction();
  const fetchList = () =>
    action.run(async () => {
      const r = await pf.fetchVideoCameras({});
      setListed((r.cameras ?? []).map((c) => c.cameraId));
      return t('video.listed', { n: r.cameras?.length ?? 0 });
    });
  const save = () =>
    action.run(async () => {
      await pf.putVideoCameras({ body: { cameraIds: [...picked] } });
      p.onView();
      return t('thr.saved');
    });
  const all = [...new Set([...(listed ?? []), ...saved])].sort();
  return (
    <Section
      title={t('video.cameras')}
      id="video-cameras"
      actions={
        p.mayChange ? (
          <button type="button" id="video-fetch" disabled={action.busy} onClick={() => void fetchList()}>
            {t('video.fetch')}
          </button>
        ) : null
      }
    >
      <Outcome note={action.note} block />
      {all.length === 0 ? (
        <p class="muted">{t('video.noCameras')}</p>
      ) : (
        <table class="data">
          <ColumnHeads cols={['video.saved', 'video.camera', 'video.state']} />
          <tbody>
            {all.map((id) => (
              <tr key={id} data-camera={id}>
                <td>
                  <input
                    type="checkbox"
                    aria-label={id}
                    disabled={!p.mayChange}
                    checked={picked.has(id)}
                    onChange={() => {
                      const s = new Set(picked);
                      if (s.has(id)) s.delete(id);
                      else s.add(id);
                      setPicked(s);
                    }}
                  />
                </td>
                <td>{id}</td>
                <td>{saved.includes(id) ? <LiveState cameraId={id} /> : <span class="muted">{t('video.notSaved')}</span>}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {p.mayChange && all.length ? (
        <button type="button" id="video-save" disabled={action.busy} onClick={() => void save()}>
          {t('video.saveSelection')}
        </button>
      ) : null}
    </Section>
  );
}

interface ObjectCamera {
  o: hw.AccessObject;
  cameraId: string;
}

async function loadObjectCameras(signal: AbortSignal): Promise<ObjectCamera[]> {
  const objects = (await hw.listAccessObjects({ signal })) ?? [];
  const out: ObjectCamera[] = [];
  await Promise.all(
    objects.map(async (o) => {
      const features = (await pf.objectFeatures({ signal, params: { accessObjectId: o.accessObjectId } }).catch(() => null)) ?? [];
      const vj = features.find((f) => f.featureType === 'videoJournal' && f.enabled);
      const cam = (vj?.config?.cameras ?? []).map((c) => (c?.cameraId ?? '').trim()).find(Boolean);
      if (cam) out.push({ o, cameraId: cam });
    }),
  );
  return out.sort((a, b) => a.o.name.localeCompare(b.o.name, 'ru'));
}

/** The access objects with a camera in their video journal: recording and snapshots. */
function Objects(p: { v: pf.VideoView; mayChange: boolean }): JSX.Element | null {
  const may = can(eq.RIGHTS.bindingsRead);
  const list = useResource((signal) => loadObjectCameras(signal), [], { enabled: may });
  if (!may) return <Note kind="warn">{t('common.noRight', { what: t('eq.bindingsRight') })}</Note>;
  return (
    <Section title={t('video.objects')} id="video-objects">
      <Loaded r={list}>
        {(items) =>
          items.length === 0 ? (
            <p class="muted">{t('video.noObjects')}</p>
          ) : (
            <>
              {items.map((x) => (
                <ObjectRow key={x.o.accessObjectId} x={x} mayChange={p.mayChange} />
              ))}
            </>
          )
        }
      </Loaded>
    </Section>
  );
}

function ObjectRow(p: { x: ObjectCamera; mayChange: boolean }): JSX.Element {
  const { o, cameraId } = p.x;
  const [tick, setTick] = useState(0);
  const rec = useResource((signal) => pf.cameraRecording({ signal, params: { cameraId } }), [cameraId, tick]);
  const action = useAction();
  const events = useResource(
    (signal) => journal.queryEvents({ signal, query: { ref: [`access_object:${o.accessObjectId}`], typeCode: ['access.recording_started', 'access.recording_stopped', 'access.snapshot_captured'], limit: 10 } }),
    [o.accessObjectId, tick],
    { enabled: can(JOURNAL_RIGHT) },
  );
  const record = (on: boolean) =>
    action.run(async () => {
      const r = await pf.setObjectRecording({ body: { recording: on, accessObjectId: o.accessObjectId } });
      setTick((x) => x + 1);
      return r.statusText ?? t(r.recording ? 'video.recording' : 'video.notRecording');
    });
  const snapshot = () =>
    action.run(async () => {
      const r = await pf.takeSnapshot({ body: { accessObjectId: o.accessObjectId } });
      setTick((x) => x + 1);
      return t('video.snapshotTaken', { camera: r.cameraId ?? cameraId });
    });
  const recording = rec.data?.recording === true;
  return (
    <div class="panel" data-video-object={o.accessObjectId}>
      <h3>
        {o.name} <span class="muted">{t('video.cameraOf', { camera: cameraId })}</span>
      </h3>
      <p>
        {rec.data ? <Badge tone={recording ? 'warn' : 'off'}>{rec.data.statusText ?? t(recording ? 'video.recording' : 'video.notRecording')}</Badge> : rec.error ? <span class="error">{t('video.unreachable')}</span> : null}{' '}
        {rec.data?.startedAt ? <span class="muted">{t('video.since', { time: formatDateTime(rec.data.startedAt) })}</span> : null}
      </p>
      {p.mayChange ? (
        <div class="buttons">
          <button type="button" data-action="record" disabled={action.busy} onClick={() => void record(!recording)}>
            {t(recording ? 'video.stopRecording' : 'video.startRecording')}
          </button>
          <button type="button" data-action="snapshot" disabled={action.busy} onClick={() => void snapshot()}>
            {t('video.snapshot')}
          </button>
          <Outcome note={action.note} />
        </div>
      ) : null}
      {events.data ? <EventList id={`video-events-${o.accessObjectId}`} events={events.data.items} /> : null}
    </div>
  );
}

/** Archive playback of a camera: a player placed at a time, its state, and its commands. */
function Playback(p: { v: pf.VideoView }): JSX.Element {
  const cameras = (p.v.savedCameras ?? []).map((c) => c.cameraId);
  const [picked, setCameraId] = useState('');
  const cameraId = cameras.includes(picked) ? picked : (cameras[0] ?? '');
  const [at, setAt] = useState(toLocalInput(Date.now() - 10 * 60_000));
  const [player, setPlayer] = useState<pf.Playback | null>(null);
  const [tick, setTick] = useState(0);
  const action = useAction();
  const clientId = player?.clientId ?? '';
  const state = useResource((signal, background) => pf.playerState({ signal, background, params: { clientId } }), [clientId, tick], { enabled: !!clientId, pollMs: 5_000 });
  const start = () =>
    action.run(async () => {
      const ms = fromLocalInput(at);
      const r = await pf.startPlayback({ body: { cameraId, ...(ms !== null ? { timestamp: new Date(ms).toISOString() } : {}), command: 'play' } });
      setPlayer(r);
      return t('video.playing', { camera: r.cameraId ?? cameraId });
    });
  const command = (cmd: string) =>
    action.run(async () => {
      const r = await pf.playerCommand({ params: { clientId }, body: { command: cmd } });
      setPlayer({ ...player, ...r });
      setTick((x) => x + 1);
      return t('video.commandSent', { command: cmd });
    });
  const stop = () =>
    action.run(async () => {
      await pf.stopPlayback({ params: { clientId } });
      setPlayer(null);
      return t('video.stopped');
    });
  return (
    <Section title={t('video.archive')} id="video-archive">
      {cameras.length === 0 ? (
        <p class="muted">{t('video.noSaved')}</p>
      ) : (
        <>
          <div class="inline">
            <label>
              {t('video.camera')}{' '}
              <select id="video-play-camera" value={cameraId} onChange={(e) => setCameraId((e.target as HTMLSelectElement).value)}>
                {cameras.map((c) => (
                  <option key={c} value={c}>
                    {c}
                  </option>
                ))}
              </select>
            </label>
            <label>
              {t('video.from')} <input type="datetime-local" value={at} onInput={(e) => setAt((e.target as HTMLInputElement).value)} />
            </label>
            <button type="button" class="primary" id="video-play" disabled={!cameraId || action.busy} onClick={() => void start()}>
              {t('video.play')}
            </button>
            <Outcome note={action.note} />
          </div>
          {player ? (
            <div id="video-player">
              <dl class="props">
                <dt>{t('video.player')}</dt>
                <dd class="code">
                  {player.clientId} · {player.streamCameraId}
                </dd>
                <dt>{t('video.position')}</dt>
                <dd>{state.data?.positionTs ? formatDateTime(state.data.positionTs) : t('format.none')}</dd>
                <dt>{t('video.mode')}</dt>
                <dd>{modeWords(state.data?.mode ?? player.command)}</dd>
              </dl>
              <div class="buttons">
                <button type="button" id="video-pause" disabled={action.busy} onClick={() => void command('pause')}>
                  {t('video.pause')}
                </button>
                <button type="button" id="video-resume" disabled={action.busy} onClick={() => void command('play')}>
                  {t('video.play')}
                </button>
                <button type="button" id="video-close" disabled={action.busy} onClick={() => void stop()}>
                  {t('video.stop')}
                </button>
              </div>
              <p class="muted">{t('video.viewHint')}</p>
            </div>
          ) : null}
        </>
      )}
    </Section>
  );
}

/** A player's mode ("play", "pause"…) in the catalogue's words. */
function modeWords(mode: string | undefined): string {
  return mode ? tOr(`video.modeName.${mode}`, mode) : t('format.none');
}
