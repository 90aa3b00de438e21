// Time series drawn with uPlot: one chart per call, sized to its box and redrawn when the data
// change. `x` is Unix milliseconds; the axis shows the site's local time (core/format).
import type { JSX } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import uPlot, { type AlignedData, type Options } from 'uplot';
import 'uplot/dist/uPlot.min.css';
import { formatDateTime, formatTime, wallClock } from '../core/format';
import { t } from '../core/i18n';

export interface Series {
  label: string;
  values: (number | null)[];
  /** Bars instead of a line. */
  bars?: boolean;
  color: string;
  /** How a value reads in the legend. */
  format?: (v: number) => string;
}

export interface ChartProps {
  id: string;
  /** Unix ms of every point. */
  x: number[];
  series: Series[];
  height?: number;
  /** Bounds of the y axis (the data's own when left out). */
  yRange?: [number, number];
  label: string;
}

const pad = (n: number) => String(n).padStart(2, '0');

export function Chart(p: ChartProps): JSX.Element {
  const box = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const width = Math.max(200, el.clientWidth);
    const opts: Options = {
      width,
      height: p.height ?? 160,
      // uPlot reads time in seconds unless told; the values here are milliseconds.
      ms: 1,
      legend: { show: true },
      cursor: { drag: { x: false, y: false } },
      scales: { x: { time: true }, y: p.yRange ? { range: p.yRange } : { auto: true } },
      axes: [
        {
          values: (_u, splits) =>
            splits.map((v) => {
              const c = wallClock(v);
              return `${pad(c.hour)}:${pad(c.minute)}`;
            }),
        },
        {},
      ],
      series: [
        { label: t('chart.time'), value: (_u, v) => (v === null ? '' : formatDateTime(v)) },
        ...p.series.map((s) => ({
          label: s.label,
          stroke: s.color,
          fill: s.bars ? s.color : undefined,
          width: s.bars ? 0 : 2,
          paths: s.bars ? uPlot.paths.bars!({ size: [0.8, 40] }) : undefined,
          points: { show: false },
          value: (_u: uPlot, v: number | null) => (v === null ? '' : s.format ? s.format(v) : String(v)),
        })),
      ],
    };
    const data = [p.x, ...p.series.map((s) => s.values)] as AlignedData;
    plot.current?.destroy();
    plot.current = new uPlot(opts, data, el);
    const ro = new ResizeObserver(() => {
      const w = Math.max(200, el.clientWidth);
      if (plot.current && Math.abs(plot.current.width - w) > 4) plot.current.setSize({ width: w, height: p.height ?? 160 });
    });
    ro.observe(el);
    return () => {
      ro.disconnect();
      plot.current?.destroy();
      plot.current = null;
    };
  }, [p.x, p.series, p.height]);

  return <div class="chart" id={p.id} ref={box} role="img" aria-label={p.label} data-points={p.x.length} title={p.x.length ? `${formatTime(p.x[0])} – ${formatTime(p.x[p.x.length - 1])}` : ''} />;
}
