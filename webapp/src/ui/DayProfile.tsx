// One time profile of a day as the operator edits it: 288 five-minute cells in 24 hour columns
// (drag across them to open or close a span), and the same as intervals in words ("08:00–18:00,
// 20:00–22:00") that can be typed.
import type { JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { t } from '../core/i18n';
import { hhmm, intervals, minutesOf, profileOf, setSlots, SLOTS } from '../core/schedule';

export function intervalsText(profile: string): string {
  const list = intervals(profile);
  if (list.length === 0) return t('sched.closedAllDay');
  return list.map(([a, b]) => `${hhmm(a)}–${hhmm(b)}`).join(', ');
}

/** Intervals typed as "08:00-18:00, 20:00–22:00" (either dash), or null when one cannot be read. */
export function parseIntervals(text: string): [number, number][] | null {
  const s = text.trim();
  if (s === '' || s === t('sched.closedAllDay')) return [];
  const out: [number, number][] = [];
  for (const part of s.split(/[,;]/)) {
    const m = /^\s*(\d{1,2}:\d{2})\s*[-–—]\s*(\d{1,2}:\d{2})\s*$/.exec(part);
    if (!m) return null;
    const a = minutesOf(m[1]!);
    const b = minutesOf(m[2]!);
    if (a === null || b === null || b <= a) return null;
    out.push([a, b]);
  }
  return out;
}

export function DayProfile(p: { id: string; label: string; value: string; onChange?: (profile: string) => void }): JSX.Element {
  const [drag, setDrag] = useState<{ from: number; open: boolean } | null>(null);
  const [hover, setHover] = useState<number | null>(null);
  const [text, setText] = useState(intervalsText(p.value));
  const [bad, setBad] = useState(false);
  const base = useRef(p.value);
  useEffect(() => setText(intervalsText(p.value)), [p.value]);

  const shown = drag && hover !== null ? setSlots(base.current, Math.min(drag.from, hover), Math.max(drag.from, hover) + 1, drag.open) : p.value;
  const editable = !!p.onChange;

  useEffect(() => {
    if (!drag) return;
    const up = () => {
      if (hover !== null) p.onChange?.(setSlots(base.current, Math.min(drag.from, hover), Math.max(drag.from, hover) + 1, drag.open));
      setDrag(null);
    };
    window.addEventListener('pointerup', up);
    return () => window.removeEventListener('pointerup', up);
  }, [drag, hover]);

  const cells: JSX.Element[] = [];
  for (let i = 0; i < SLOTS; i++) {
    cells.push(
      <span
        key={i}
        class={`slot${shown[i] === '1' ? ' on' : ''}`}
        data-slot={i}
        title={`${hhmm(i * 5)}–${hhmm(i * 5 + 5)}`}
        onPointerDown={
          editable
            ? (e) => {
                e.preventDefault();
                base.current = p.value;
                setDrag({ from: i, open: p.value[i] !== '1' });
                setHover(i);
              }
            : undefined
        }
        onPointerEnter={editable ? () => drag && setHover(i) : undefined}
      />,
    );
  }
  return (
    <div class="day-profile" id={p.id} data-profile={p.value}>
      <div class="day-label">{p.label}</div>
      <div class="day-bar" role="img" aria-label={`${p.label}: ${intervalsText(p.value)}`}>
        {cells}
      </div>
      <div class="day-hours" aria-hidden="true">
        {[0, 3, 6, 9, 12, 15, 18, 21, 24].map((h) => (
          <span key={h}>{String(h).padStart(2, '0')}</span>
        ))}
      </div>
      {editable ? (
        <div class="inline">
          <input
            type="text"
            class="intervals"
            aria-label={t('sched.intervals', { name: p.label })}
            value={text}
            aria-invalid={bad || undefined}
            onInput={(e) => {
              setText((e.target as HTMLInputElement).value);
              setBad(false);
            }}
            onBlur={() => {
              const list = parseIntervals(text);
              if (list === null) setBad(true);
              else p.onChange?.(profileOf(list));
            }}
          />
          {bad ? <small class="field-error">{t('sched.badIntervals')}</small> : null}
        </div>
      ) : (
        <div class="muted">{intervalsText(p.value)}</div>
      )}
    </div>
  );
}
