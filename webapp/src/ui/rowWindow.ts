// Which rows of a long table are drawn. Only the rows in view, and a margin on either side, exist
// as elements; and a frame adds only a few of them, those in view first, so neither a page that
// comes nor a jump of the scroll lays out and paints a whole view of new rows in one task.

/** Rows [from, to) of a page. */
export type Span = readonly [number, number];

/** The rows in view and those to draw (the view with `margin` rows on either side). */
export function rowsInView(p: { top: number; height: number; rowH: number; count: number; margin: number }): { view: Span; want: Span } {
  const first = Math.min(p.count, Math.max(0, Math.floor(-p.top / p.rowH)));
  const last = Math.min(p.count, Math.max(first, Math.ceil((p.height - p.top) / p.rowH)));
  return { view: [first, last], want: [Math.max(0, first - p.margin), Math.min(p.count, last + p.margin)] };
}

/**
 * The rows to draw in the next frame, from those drawn now (`have`): rows beyond `want` go, and
 * up to `budget` rows come, first those of the view downwards, then upwards, then the margins.
 * Drawn rows outside the view start again at its top.
 */
export function nextWindow(have: Span, view: Span, want: Span, budget: number): Span {
  let a = Math.max(have[0], want[0]);
  let b = Math.min(have[1], want[1]);
  if (a >= b || b <= view[0] || a >= view[1]) {
    a = view[0];
    b = view[0];
  }
  let left = budget;
  const down = (limit: number) => {
    const k = Math.min(left, Math.max(0, limit - b));
    b += k;
    left -= k;
  };
  const up = (limit: number) => {
    const k = Math.min(left, Math.max(0, a - limit));
    a -= k;
    left -= k;
  };
  down(view[1]);
  up(view[0]);
  down(want[1]);
  up(want[0]);
  return [a, b];
}

export const sameSpan = (x: Span, y: Span): boolean => x[0] === y[0] && x[1] === y[1];
