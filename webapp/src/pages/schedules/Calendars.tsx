// Production calendars: a year as twelve months of days, each a workday, a weekend, a holiday or
// a short day. A year is fetched from a provider (nothing is stored until it is saved), changed
// day by day (a click moves a day to the next type) and saved; the days an operator changed keep
// their type when the year is fetched again with "keep my changes".
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import * as cfg from '../../core/endpoints/accessConfig';
import { today } from '../../core/format';
import { t } from '../../core/i18n';
import type { PageProps } from '../../core/router';
import { datesOf, weekday } from '../../core/schedule';
import { can } from '../../core/session';
import { Outcome, useAction } from '../../ui/action';
import { Loaded, PageHead, Section } from '../../ui/common';
import { useConfirmed } from '../../ui/confirmed';
import { useResource } from '../../ui/resource';
import { calendarOf, ScheduleTabs } from './Schedules';


export default function Calendars(_p: PageProps): JSX.Element {
  const [year, setYear] = useState(Number(today().slice(0, 4)));
  const [refresh, setRefresh] = useState(0);
  const stored = useResource((signal) => cfg.listCalendars({ signal }), [refresh]);
  const current = useResource((signal) => calendarOf(year, signal), [year, refresh]);
  return (
    <div class="page" id="page-calendars">
      <PageHead title={t('nav.calendars')}>
        <label class="inline">
          {t('cal.year')}
          <input type="number" id="cal-year" value={year} min={2000} max={2100} onChange={(e) => setYear(Number((e.target as HTMLInputElement).value) || year)} />
        </label>
      </PageHead>
      <ScheduleTabs />
      <Loaded r={stored}>
        {(l) => (
          <p class="muted" id="cal-stored">
            {l?.length ? t('cal.stored', { years: l.map((c) => c.year).join(', ') }) : t('cal.noneStored')}
          </p>
        )}
      </Loaded>
      <Loaded r={current}>{(c) => <YearEditor key={`${year}-${refresh}`} year={year} stored={c} onSaved={() => setRefresh((r) => r + 1)} />}</Loaded>
    </div>
  );
}

const NEXT: Record<cfg.DayType, cfg.DayType> = { workday: 'weekend', weekend: 'holiday', holiday: 'short', short: 'workday' };

function YearEditor(p: { year: number; stored: cfg.ProductionCalendar | null; onSaved: () => void }): JSX.Element {
  const [draft, setDraft] = useState<cfg.ProductionCalendar | null>(p.stored);
  const [provider, setProvider] = useState<string>(p.stored?.provider ?? 'generated');
  const [keep, setKeep] = useState(true);
  const removal = useConfirmed<number>({
    question: (year) => t('cal.askDelete', { year }),
    run: async (year) => {
      await cfg.deleteCalendar({ params: { year } });
      p.onSaved();
    },
  });
  const act = useAction();
  const changed = draft !== p.stored;
  const mayAdd = can('access.config.add');
  const mayFull = can('access.config.full');
  const fetchYear = () =>
    void act.run(async () => {
      const c = await cfg.loadCalendar({ params: { year: p.year }, body: { provider, mode: p.stored && keep ? 'merge-unchanged' : 'replace' } });
      setDraft(c);
      return t('cal.fetched');
    });
  const save = () =>
    void act.run(async () => {
      if (!draft) return;
      await cfg.putCalendar({ params: { year: p.year }, body: { provider: draft.provider, loadedAt: draft.loadedAt, sourceDays: draft.sourceDays, days: draft.days } });
      p.onSaved();
      return t('adm.saved');
    });
  return (
    <Section
      title={t('cal.title', { year: p.year })}
      id="calendar"
      actions={
        <>
          {mayAdd ? (
            <span class="inline">
              <select aria-label={t('cal.provider')} value={provider} onChange={(e) => setProvider((e.target as HTMLSelectElement).value)}>
                {cfg.CALENDAR_PROVIDERS.map((x) => (
                  <option key={x} value={x}>
                    {t(`cal.provider.${x}`)}
                  </option>
                ))}
              </select>
              {p.stored ? (
                <label class="check-line">
                  <input type="checkbox" checked={keep} onChange={(e) => setKeep((e.target as HTMLInputElement).checked)} /> {t('cal.keepChanges')}
                </label>
              ) : null}
              <button type="button" id="cal-fetch" disabled={act.busy} onClick={fetchYear}>
                {t('cal.fetch')}
              </button>
            </span>
          ) : null}
          {mayFull && draft ? (
            <button type="button" class="primary" id="cal-save" disabled={act.busy || !changed} onClick={save}>
              {t('form.save')}
            </button>
          ) : null}
          {mayFull && p.stored ? (
            <button type="button" class="danger" onClick={() => removal.ask(p.year)}>
              {t('adm.delete')}
            </button>
          ) : null}
        </>
      }
    >
      <Outcome note={act.note} block />
      <Outcome note={removal.note} block />
      {!draft ? (
        <p class="muted">{t('cal.none', { year: p.year })}</p>
      ) : (
        <>
          <p class="muted">
            {t('cal.source', { provider: t(`cal.provider.${draft.provider}` as 'cal.provider.generated') })}
            {changed ? ` · ${t('cal.unsaved')}` : ''}
          </p>
          <Legend />
          <YearGrid
            year={p.year}
            calendar={draft}
            onDay={
              mayFull
                ? (date) => {
                    const now = draft.days[date] ?? 'workday';
                    setDraft({ ...draft, days: { ...draft.days, [date]: NEXT[now] } });
                  }
                : undefined
            }
          />
        </>
      )}
      {removal.dialog}
    </Section>
  );
}

function Legend(): JSX.Element {
  return (
    <p class="cal-legend">
      {cfg.DAY_TYPES.map((d) => (
        <span key={d} class={`day ${d}`}>
          {t(`cal.day.${d}`)}
        </span>
      ))}
      <span class="day changed">{t('cal.changedDay')}</span>
    </p>
  );
}

function YearGrid(p: { year: number; calendar: cfg.ProductionCalendar; onDay?: (date: string) => void }): JSX.Element {
  const dates = datesOf(p.year);
  const months = Array.from({ length: 12 }, (_, m) => dates.filter((d) => Number(d.slice(5, 7)) === m + 1));
  return (
    <div class="year" id="cal-year-grid">
      {months.map((list, m) => (
        <div class="month" key={m}>
          <h3>{t(`cal.month.${m + 1}` as 'cal.month.1')}</h3>
          <div class="days">
            {Array.from({ length: weekday(list[0]!) }, (_, i) => (
              <span key={`e${i}`} class="day empty" />
            ))}
            {list.map((d) => {
              const type = p.calendar.days[d] ?? 'workday';
              const changed = p.calendar.sourceDays[d] !== undefined && p.calendar.sourceDays[d] !== type;
              return (
                <button
                  type="button"
                  key={d}
                  class={`day ${type}${changed ? ' changed' : ''}`}
                  data-date={d}
                  data-type={type}
                  title={`${d}: ${t(`cal.day.${type}`)}`}
                  disabled={!p.onDay}
                  onClick={() => p.onDay?.(d)}
                >
                  {Number(d.slice(8))}
                </button>
              );
            })}
          </div>
        </div>
      ))}
    </div>
  );
}
