import { describe, expect, it } from 'vitest';
import { nextWindow, rowsInView, type Span } from '../src/ui/rowWindow';

describe('the rows of a long table drawn', () => {
  it.each([
    // top of the body in the window, window height, rows → in view, to draw (margin 4)
    [0, 900, 100, [0, 30], [0, 34]],
    [300, 900, 100, [0, 20], [0, 24]],
    [-3000, 900, 500, [100, 130], [96, 134]],
    [-2985, 900, 500, [99, 130], [95, 134]],
    [-2900, 900, 100, [96, 100], [92, 100]],
    [1000, 900, 100, [0, 0], [0, 4]],
    [-9000, 900, 100, [100, 100], [96, 100]],
    [0, 900, 0, [0, 0], [0, 0]],
  ] as const)('top %d, height %d, %d rows: %j in view', (top, height, count, view, want) => {
    expect(rowsInView({ top, height, rowH: 30, count, margin: 4 })).toEqual({ view, want });
  });

  it.each<[string, Span, Span, Span, Span]>([
    ['a new page starts at the top of the view', [0, 0], [10, 40], [6, 44], [10, 16]],
    ['the view is filled downwards first', [10, 16], [10, 40], [6, 44], [10, 22]],
    ['then upwards, then the margins', [12, 38], [10, 40], [6, 44], [10, 42]],
    ['the margin below before the one above', [10, 42], [10, 40], [6, 44], [6, 44]],
    ['nothing more once all is drawn', [6, 44], [10, 40], [6, 44], [6, 44]],
    ['a scroll by a few rows draws just those', [6, 44], [14, 44], [10, 48], [10, 48]],
    ['a jump draws from the top of the new view', [6, 44], [200, 230], [196, 234], [200, 206]],
    ['rows kept in view grow from where they are', [20, 30], [25, 55], [21, 59], [21, 36]],
    ['an empty page draws nothing', [0, 30], [0, 0], [0, 0], [0, 0]],
  ])('%s', (_, have, view, want, next) => {
    expect(nextWindow(have, view, want, 6)).toEqual(next);
  });
});
