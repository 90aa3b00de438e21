// Schedules: the time templates (three day profiles, normal, short and extended, each a row of
// five-minute cells, and whether the production calendar closes weekends and holidays) and the
// schedules the access objects carry; and what a schedule means on a given date for a pass of a
// given time mode, by the rules the decisions use.
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { isApiError } from '../../core/api';
import * as cfg from '../../core/endpoints/accessConfig';
import { TIME_MODES } from '../../core/endpoints/passes';
import { today } from '../../core/format';
import { t } from '../../core/i18n';
import { href, type PageProps } from '../../core/router';
import { ALWAYS_OPEN, hhmm, meaningOn, type Meaning } from '../../core/schedule';
import { can } from '../../core/session';
import { Outcome, useAction } from '../../ui/action';
import { Loaded, PageHead, Section } from '../../ui/common';
import { DayProfile } from '../../ui/DayProfile';
import { useConfirmed } from '../../ui/confirmed';
import { Options } from '../../ui/Options';
import { useResource } from '../../ui/resource';
import { SectionTabs } from '../../ui/Tabs';
import { copiedFromText, scheduleSourceOf } from '../access/ObjectEditor';
import { loadConfig } from '../access/shared';

export function ScheduleTabs(): JSX.Element {
  return (
    <SectionTabs
      label="nav.schedules"
      tabs={[
        ['schedules', 'nav.schedules'],
        ['calendars', 'nav.calendars'],
      ]}
    />
  );
}


/** The stored production calendar of a year, or null (the list holds every stored year whole). */
export async function calendarOf(year: number, signal: AbortSignal): Promise<cfg.ProductionCalendar | null> {
  const list = await cfg.listCalendars({ signal });
  return (list ?? []).find((c) => c.year === year) ?? null;
}

interface Source {
  key: string;
  name: string;
  profiles: Partial<cfg.TimeProfiles>;
  useProductionCalendar: boolean;
}

export default function Schedules(p: PageProps): JSX.Element {
  const [refresh, setRefresh] = useState(0);
  const templates = useResource((signal) => cfg.listTimeTemplates({ signal }), [refresh]);
  const model = useResource((signal) => loadConfig(signal), []);
  const [editing, setEditing] = useState<cfg.TimeTemplate | 'new' | null>(null);
  const reload = () => setRefresh((r) => r + 1);
  const sources: Source[] = [
    ...(templates.data ?? []).map((x) => ({ key: `t${x.templateId}`, name: t('sched.templateNamed', { name: x.name }), profiles: x.profiles, useProductionCalendar: x.useProductionCalendar })),
    ...(model.data?.objects ?? [])
      .filter((o) => o.props?.timeProfiles || o.props?.useProductionCalendar !== undefined)
      .map((o) => ({
        key: `o${o.accessObjectId}`,
        name: t('sched.objectNamed', { name: o.name }),
        profiles: (o.props?.timeProfiles ?? {}) as Partial<cfg.TimeProfiles>,
        useProductionCalendar: o.props?.useProductionCalendar === true,
      })),
  ];
  const wanted = p.query.get('object') ? `o${p.query.get('object')}` : undefined;
  return (
    <div class="page" id="page-schedules">
      <PageHead title={t('nav.schedules')}>
        {can('access.config.add') ? (
          <button type="button" id="time-template-new" onClick={() => setEditing('new')}>
            {t('sched.newTemplate')}
          </button>
        ) : null}
      </PageHead>
      <ScheduleTabs />
      {editing ? (
        <TemplateEditor
          key={editing === 'new' ? 'new' : editing.templateId}
          template={editing === 'new' ? undefined : editing}
          onDone={() => {
            setEditing(null);
            reload();
          }}
          onCancel={() => setEditing(null)}
        />
      ) : null}
      <Section title={t('sched.templates')} id="time-templates">
        <Loaded r={templates}>
          {(l) =>
            !l?.length ? (
              <p class="muted">{t('sched.noTemplates')}</p>
            ) : (
              <ul class="plain">
                {l.map((x) => (
                  <li key={x.templateId} data-template={x.templateId}>
                    <strong>{x.name}</strong>
                    {x.useProductionCalendar ? <span class="muted"> · {t('sched.useCalendar')}</span> : null}{' '}
                    {can('access.config.full') ? (
                      <button type="button" class="link" onClick={() => setEditing(x)}>
                        {t('adm.edit')}
                      </button>
                    ) : null}
                    <DayProfile id={`tt-${x.templateId}`} label={t('pass.timeMode.normal')} value={x.profiles.normal} />
                  </li>
                ))}
              </ul>
            )
          }
        </Loaded>
      </Section>
      <Section title={t('sched.objects')} id="object-schedules">
        <Loaded r={model}>
          {(m) => {
            const withSchedule = m.objects.filter((o) => o.props?.timeProfiles);
            return withSchedule.length ? (
              <ul class="plain">
                {withSchedule.map((o) => {
                  const source = scheduleSourceOf(o.props);
                  return (
                    <li key={o.accessObjectId} data-object={o.accessObjectId}>
                      <a href={href('aocfg.object', { accessObjectId: o.accessObjectId })}>{o.name}</a>{' '}
                      {source ? <div class="muted" data-schedule-source>{copiedFromText(source)}</div> : null}
                      <DayProfile id={`os-${o.accessObjectId}`} label={t('pass.timeMode.normal')} value={(o.props?.timeProfiles as cfg.TimeProfiles).normal ?? ALWAYS_OPEN} />
                    </li>
                  );
                })}
              </ul>
            ) : (
              <p class="muted">{t('sched.noObjectSchedules')}</p>
            );
          }}
        </Loaded>
      </Section>
      <MeaningPanel sources={sources} initial={wanted} />
    </div>
  );
}

function TemplateEditor(p: { template?: cfg.TimeTemplate; onDone: () => void; onCancel: () => void }): JSX.Element {
  const [name, setName] = useState(p.template?.name ?? '');
  const [profiles, setProfiles] = useState<cfg.TimeProfiles>(p.template?.profiles ?? { normal: ALWAYS_OPEN, short: ALWAYS_OPEN, extended: ALWAYS_OPEN });
  const [calendar, setCalendar] = useState(p.template?.useProductionCalendar ?? false);
  const removal = useConfirmed<cfg.TimeTemplate>({
    question: (x) => t('sched.askDelete', { name: x.name }),
    run: async (x) => {
      await cfg.deleteTimeTemplate({ params: { templateId: x.templateId } });
      p.onDone();
    },
  });
  const act = useAction();
  const [nameError, setNameError] = useState<string | null>(null);
  const save = () =>
    void act.run(async () => {
      setNameError(null);
      if (!name.trim()) {
        setNameError(t('form.required'));
        throw new Error(t('form.fixErrors'));
      }
      const body = { name: name.trim(), profiles, useProductionCalendar: calendar };
      try {
        if (p.template) await cfg.updateTimeTemplate({ params: { templateId: p.template.templateId }, body });
        else await cfg.createTimeTemplate({ body });
      } catch (e) {
        if (isApiError(e) && /^name /.test(e.serverMessage)) setNameError(e.serverMessage);
        throw e;
      }
      p.onDone();
    });
  return (
    <Section title={p.template ? t('sched.editTemplate', { name: p.template.name }) : t('sched.newTemplate')} id="time-template-editor">
      <div class="form">
        <div class={`field${nameError ? ' invalid' : ''}`}>
          <label for="tt-name">{t('sched.templateName')}</label>
          <input id="tt-name" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
          {nameError ? <small class="field-error">{nameError}</small> : null}
        </div>
        {TIME_MODES.map((k) => (
          <DayProfile key={k} id={`tt-edit-${k}`} label={t(`pass.timeMode.${k}`)} value={profiles[k]} onChange={(v) => setProfiles({ ...profiles, [k]: v })} />
        ))}
        <label class="check-line">
          <input type="checkbox" checked={calendar} onChange={(e) => setCalendar((e.target as HTMLInputElement).checked)} /> {t('sched.useCalendar')}
        </label>
        <div class="buttons">
          <button type="button" class="primary" id="tt-save" disabled={act.busy} onClick={save}>
            {t('form.save')}
          </button>
          <button type="button" onClick={p.onCancel}>
            {t('form.cancel')}
          </button>
          {p.template && can('access.config.full') ? (
            <button type="button" class="danger" onClick={() => removal.ask(p.template!)}>
              {t('adm.delete')}
            </button>
          ) : null}
          <Outcome note={act.note} />
          <Outcome note={removal.note} />
        </div>
      </div>
      {removal.dialog}
    </Section>
  );
}

function MeaningPanel(p: { sources: Source[]; initial?: string }): JSX.Element {
  const [key, setKey] = useState(p.initial ?? '');
  const [date, setDate] = useState(today());
  const [mode, setMode] = useState('normal');
  const [ignore, setIgnore] = useState(false);
  const year = Number(date.slice(0, 4));
  const calendar = useResource((signal) => calendarOf(year, signal), [year], { enabled: Number.isFinite(year) && year > 1900 });
  const source = p.sources.find((s) => s.key === (key || p.sources[0]?.key));
  const meaning: Meaning | null = source && date ? meaningOn(date, source, calendar.data?.days, { timeMode: mode, ignoreTime: ignore }) : null;
  return (
    <Section title={t('sched.meaning')} id="schedule-meaning">
      <div class="filters">
        <label>
          {t('sched.source')}
          <select id="meaning-source" value={source?.key ?? ''} onChange={(e) => setKey((e.target as HTMLSelectElement).value)}>
            <Options items={p.sources} value={(s) => s.key} label={(s) => s.name} />
          </select>
        </label>
        <label>
          {t('sched.date')}
          <input type="date" id="meaning-date" value={date} onInput={(e) => setDate((e.target as HTMLInputElement).value)} />
        </label>
        <label>
          {t('pass.timeMode')}
          <select id="meaning-mode" value={mode} onChange={(e) => setMode((e.target as HTMLSelectElement).value)}>
            {TIME_MODES.map((m) => (
              <option key={m} value={m}>
                {t(`pass.timeMode.${m}`)}
              </option>
            ))}
          </select>
        </label>
        <label class="check-line">
          <input type="checkbox" checked={ignore} onChange={(e) => setIgnore((e.target as HTMLInputElement).checked)} /> {t('pass.ignoreTimeLabel')}
        </label>
      </div>
      {!source ? (
        <p class="muted">{t('sched.noSources')}</p>
      ) : meaning ? (
        <p id="meaning" data-kind={meaning.kind}>
          {describeMeaning(meaning, date, calendar.data === null)}
        </p>
      ) : null}
    </Section>
  );
}

export function describeMeaning(m: Meaning, date: string, noCalendar: boolean): string {
  if (m.kind === 'ignoreTime') return t('sched.m.ignoreTime');
  if (m.kind === 'calendarClosed') return t('sched.m.closedByCalendar', { date, day: t(`cal.day.${m.dayType}`) });
  const day = noCalendar ? t('sched.m.noCalendar') : t(`cal.day.${m.dayType}`);
  if (m.always) return t('sched.m.always', { date, day });
  if (!m.intervals.length) return t('sched.m.closed', { date, day });
  return t('sched.m.open', { date, day, list: m.intervals.map(([a, b]) => `${hhmm(a)}–${hhmm(b)}`).join(', ') });
}
