// The one table of the application: rows a server pages (by cursor or by offset), optional
// server-side sorting, a choice of columns, loading, empty and error states, and keyboard use.
//
//   <DataTable id="journal-events" caption={t('nav.journal')} columns={cols}
//              load={(q, signal) => …} rowKey={(e) => String(e.eventId)} deps={[filters]}
//              onActivate={(e) => navigate(href('journal.event', { eventId: e.eventId }))} />
//
// `load` gets the page wanted (`cursor` for APIs that page by cursor, `offset` for the others,
// `limit`, `sort`) and answers the rows with `total` and, for cursor paging, `nextCursor`. When
// any of `deps` changes the table starts again at its first page. `paging`/`onPaging` let a page
// keep the position in its address. Keyboard: Up/Down move between rows, Home/End to the first and
// last row, Enter opens a row, PageDown/PageUp turn pages. The chosen columns are remembered per
// table in the browser (column names only). With `rowHeight` (pixels) every row is one line of
// that height and only the rows in view (and a few around them) are drawn, a few more each frame,
// so a page of hundreds of rows turns and scrolls without long tasks. A row is drawn again only
// when its data, its place, its focus or the columns change: scrolling draws just the rows that
// come into view, and a load starting or ending draws none.
import { Component, type ComponentChildren, type JSX, type Ref } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { describeError } from '../core/errors';
import { formatNumber } from '../core/format';
import { t } from '../core/i18n';
import { nextWindow, rowsInView, sameSpan, type Span } from './rowWindow';

export interface Column<R> {
  id: string;
  title: string;
  cell: (row: R) => ComponentChildren;
  /** The server's sort key; a column with one sorts on a click of its header. */
  sortKey?: string;
  /** Left out until the operator chooses it. */
  hidden?: boolean;
  /** Cannot be left out. */
  fixed?: boolean;
  className?: string;
  /**
   * The column's width ("11em"). A table whose columns all have one but one is laid out with
   * fixed widths, which a page of hundreds of rows needs to stay fast.
   */
  width?: string;
}

export type SortDir = 'asc' | 'desc';

export interface Paging {
  offset: number;
  cursor?: string;
  sort?: { key: string; dir: SortDir };
}

export interface PageQuery extends Paging {
  limit: number;
}

export interface Page<R> {
  rows: R[];
  total?: number;
  /** For cursor paging: the cursor of the next page; absent on the last one. */
  nextCursor?: string;
}

export interface DataTableProps<R> {
  id: string;
  caption: string;
  columns: Column<R>[];
  load: (q: PageQuery, signal: AbortSignal) => Promise<Page<R>>;
  rowKey: (row: R) => string;
  deps?: readonly unknown[];
  pageSize?: number;
  pageSizes?: readonly number[];
  onActivate?: (row: R) => void;
  rowClass?: (row: R) => string | undefined;
  empty?: ComponentChildren;
  paging?: Paging;
  onPaging?: (p: Paging) => void;
  /** Changing it reloads the current page. */
  refresh?: number;
  /** One-line rows of this height (px): only the rows in view are drawn. */
  rowHeight?: number;
  toolbar?: ComponentChildren;
}

const storageKey = (id: string) => `acs.table.${id}.columns`;
/** Rows drawn beyond the view on either side, in tables of long pages. */
const OVERSCAN = 4;
/** Rows a frame adds to a table of long pages (each is laid out and painted in that frame). */
const ROWS_A_FRAME = 6;
/** The rows before the first page comes (the same array each time, so nothing is drawn for it). */
const NO_ROWS: never[] = [];

/** What every row of a table shares; the table keeps it current, so rows need not redraw for it. */
interface RowContext<R> {
  rowKey: (row: R) => string;
  rowClass?: (row: R) => string | undefined;
  onActivate?: (row: R) => void;
  setFocus: (index: number) => void;
  /** The height of one-line rows, for tables of long pages. */
  rowH?: number;
}

interface RowProps<R> {
  row: R;
  index: number;
  focused: boolean;
  shown: Column<R>[];
  context: RowContext<R>;
}

class Row<R> extends Component<RowProps<R>> {
  override shouldComponentUpdate(next: RowProps<R>): boolean {
    const p = this.props;
    return next.row !== p.row || next.index !== p.index || next.focused !== p.focused || next.shown !== p.shown;
  }

  override render(): JSX.Element {
    const { row, index: i, focused, shown, context: x } = this.props;
    const attrs = {
      'data-row': x.rowKey(row),
      'data-index': i,
      'aria-rowindex': i + 2,
      tabIndex: focused ? 0 : -1,
      class: [x.rowH ? 'vrow' : '', x.onActivate ? 'active' : '', x.rowClass?.(row) ?? ''].join(' ').trim() || undefined,
      onClick: (e: MouseEvent) => {
        x.setFocus(i);
        if (x.onActivate && !(e.target as HTMLElement).closest('a,button,input,select,label')) x.onActivate(row);
      },
    };
    if (x.rowH) {
      return (
        <div role="row" {...attrs} style={{ top: `${i * x.rowH}px` }}>
          {shown.map((c) => (
            <div key={c.id} role="cell" class={c.className}>
              {c.cell(row)}
            </div>
          ))}
        </div>
      );
    }
    return (
      <tr {...attrs}>
        {shown.map((c) => (
          <td key={c.id} class={c.className}>
            {c.cell(row)}
          </td>
        ))}
      </tr>
    );
  }
}

function loadChosen<R>(id: string, columns: Column<R>[]): Set<string> {
  try {
    const raw = localStorage.getItem(storageKey(id));
    if (raw) {
      const ids = JSON.parse(raw) as unknown;
      if (Array.isArray(ids)) return new Set(ids.filter((x): x is string => typeof x === 'string'));
    }
  } catch {
    /* no storage: the defaults */
  }
  return new Set(columns.filter((c) => !c.hidden).map((c) => c.id));
}

export function DataTable<R>(props: DataTableProps<R>): JSX.Element {
  const { id, columns, load, rowKey } = props;
  const [pageSize, setPageSize] = useState(props.pageSize ?? 100);
  const [paging, setPaging] = useState<Paging>(props.paging ?? { offset: 0 });
  // Cursors of the pages before the current one, for going back with cursor paging.
  const cursors = useRef<(string | undefined)[]>([]);
  const [page, setPage] = useState<Page<R> | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [loading, setLoading] = useState(false);
  // The rows are dimmed only for a load that takes a while: a quick page turn does not flash.
  const [slow, setSlow] = useState(false);
  useEffect(() => {
    if (!loading) return setSlow(false);
    const h = setTimeout(() => setSlow(true), 300);
    return () => clearTimeout(h);
  }, [loading]);
  const [chosen, setChosen] = useState(() => loadChosen(id, columns));
  const [focus, setFocus] = useState(0);
  const body = useRef<HTMLElement>(null);
  const [attempt, setAttempt] = useState(0);
  const first = useRef(true);
  // Whether the keyboard is in the rows: a new page keeps it there (its rows are new elements).
  const inside = useRef(false);
  const rowH = props.rowHeight;
  // Where the rows begin on the page (px from its top), as last measured.
  const bodyTop = useRef(0);
  // A page turn is under way: the rows drawn stay those of its start until the new page comes,
  // so the scroll to its top does not draw the old page's other rows first.
  const turning = useRef(false);

  const deps = props.deps ?? [];
  // New filters: back to the first page.
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    cursors.current = [];
    change({ offset: 0, sort: paging.sort });
  }, deps);

  // Asked for as soon as the table is drawn, not after the frame is painted.
  useLayoutEffect(() => {
    const abort = new AbortController();
    setLoading(true);
    setError(null);
    load({ ...paging, limit: pageSize }, abort.signal).then(
      (p) => {
        if (abort.signal.aborted) return;
        turning.current = false;
        setPage(p);
        setLoading(false);
        setFocus((f) => Math.min(f, Math.max(0, p.rows.length - 1)));
      },
      (e) => {
        if (abort.signal.aborted) return;
        turning.current = false;
        setError(e);
        setLoading(false);
      },
    );
    return () => abort.abort();
  }, [paging, pageSize, attempt, props.refresh]);

  function change(p: Paging): void {
    setPaging(p);
    setFocus(0);
    props.onPaging?.(p);
    // A new page starts at its first row: bring the rows' top into view when it is above it.
    if (rowH) {
      turning.current = true;
      const head = bodyTop.current - 2 * rowH;
      if (window.scrollY > head) window.scrollTo(0, Math.max(0, head));
    } else {
      const wrap = body.current?.closest('.table-wrap');
      if (wrap && wrap.getBoundingClientRect().top < 0) wrap.scrollIntoView({ block: 'start' });
    }
  }

  const rows: R[] = page?.rows ?? NO_ROWS;
  const cursorMode = page ? page.nextCursor !== undefined || paging.cursor !== undefined : false;
  const hasNext = page
    ? cursorMode
      ? page.nextCursor !== undefined
      : page.total !== undefined
        ? paging.offset + rows.length < page.total
        : rows.length === pageSize
    : false;
  const hasPrev = paging.offset > 0;

  function next(): void {
    if (!hasNext || loading) return;
    if (page?.nextCursor !== undefined) {
      cursors.current.push(paging.cursor);
      change({ offset: paging.offset + rows.length, cursor: page.nextCursor, sort: paging.sort });
    } else change({ offset: paging.offset + pageSize, sort: paging.sort });
  }
  function prev(): void {
    if (!hasPrev || loading) return;
    if (paging.cursor !== undefined) {
      const before = cursors.current.pop();
      change({ offset: before === undefined ? 0 : Math.max(0, paging.offset - pageSize), cursor: before, sort: paging.sort });
    } else change({ offset: Math.max(0, paging.offset - pageSize), sort: paging.sort });
  }
  function toFirst(): void {
    cursors.current = [];
    change({ offset: 0, sort: paging.sort });
  }
  function sortBy(key: string): void {
    const dir: SortDir = paging.sort?.key === key && paging.sort.dir === 'desc' ? 'asc' : 'desc';
    cursors.current = [];
    change({ offset: 0, sort: { key, dir } });
  }

  function toggle(col: string): void {
    const s = new Set(chosen);
    if (s.has(col)) s.delete(col);
    else s.add(col);
    setChosen(s);
    try {
      localStorage.setItem(storageKey(id), JSON.stringify([...s]));
    } catch {
      /* not remembered */
    }
  }

  const shown = useMemo(() => columns.filter((c) => c.fixed || chosen.has(c.id)), [columns, chosen]);
  const fixedLayout = shown.filter((c) => !c.width).length <= 1 && shown.some((c) => c.width);

  useEffect(() => {
    if (rowH) return; // the drawn rows of long pages focus their own
    const el = body.current?.querySelector<HTMLElement>(`[data-index="${focus}"]`);
    if (el && inside.current && document.activeElement !== el) el.focus();
  }, [focus, page]);

  function onKey(e: KeyboardEvent): void {
    const n = rows.length;
    let handled = true;
    if (e.key === 'ArrowDown') setFocus((f) => Math.min(n - 1, f + 1));
    else if (e.key === 'ArrowUp') setFocus((f) => Math.max(0, f - 1));
    else if (e.key === 'Home') setFocus(0);
    else if (e.key === 'End') setFocus(Math.max(0, n - 1));
    else if (e.key === 'PageDown') next();
    else if (e.key === 'PageUp') prev();
    else if (e.key === 'Enter' && props.onActivate && rows[focus]) props.onActivate(rows[focus]!);
    else handled = false;
    if (handled) e.preventDefault();
  }

  const ariaSort = (c: Column<R>) => {
    const sorted = c.sortKey && paging.sort?.key === c.sortKey ? paging.sort.dir : undefined;
    return sorted === 'asc' ? 'ascending' : sorted === 'desc' ? 'descending' : undefined;
  };
  const headerCell = (c: Column<R>): ComponentChildren => {
    if (!c.sortKey) return c.title;
    const sorted = paging.sort?.key === c.sortKey ? paging.sort.dir : undefined;
    return (
      <button type="button" class="sort" onClick={() => sortBy(c.sortKey!)}>
        {c.title}
        {sorted ? <span class="sort-mark">{sorted === 'asc' ? ' ▲' : ' ▼'}</span> : null}
      </button>
    );
  };
  const bodyEvents: BodyEvents = {
    onKeyDown: onKey,
    onFocusIn: () => (inside.current = true),
    onFocusOut: (e: FocusEvent) => {
      // Focus that moves elsewhere leaves the rows; focus lost with a replaced row does not.
      const to = e.relatedTarget as Node | null;
      if (to && !body.current?.contains(to)) inside.current = false;
    },
  };
  const context = useRef<RowContext<R>>({ rowKey, setFocus });
  Object.assign(context.current, { rowKey, rowClass: props.rowClass, onActivate: props.onActivate, setFocus, rowH });
  const row = (r: R, i: number) => <Row<R> key={i} row={r} index={i} focused={i === focus} shown={shown} context={context.current} />;

  const from = rows.length ? paging.offset + 1 : 0;
  const to = paging.offset + rows.length;
  const range =
    page?.total !== undefined
      ? t('table.range', { from: formatNumber(from), to: formatNumber(to), total: formatNumber(page.total) })
      : t('table.rangeOpen', { from: formatNumber(from), to: formatNumber(to) });

  return (
    <div class="table-wrap" id={id} data-table={id}>
      <div class="table-tools">
        {props.toolbar}
        <span class="spacer" />
        <details class="columns">
          <summary>{t('table.columns')}</summary>
          <ul>
            {columns
              .filter((c) => !c.fixed)
              .map((c) => (
                <li key={c.id}>
                  <label>
                    <input type="checkbox" checked={chosen.has(c.id)} onChange={() => toggle(c.id)} /> {c.title}
                  </label>
                </li>
              ))}
          </ul>
        </details>
      </div>
      {rowH ? (
        // One-line rows placed in a body of the whole page's height: each row is laid out on its
        // own (contained), and only those in view exist.
        <div
          class="vtable"
          role="table"
          aria-label={props.caption}
          aria-busy={loading}
          data-slow={slow || undefined}
          aria-describedby={`${id}-hint`}
          aria-rowcount={rows.length + 1}
          style={{ '--row': `${rowH}px`, '--cols': shown.map((c) => c.width ?? 'minmax(0, 1fr)').join(' ') }}
        >
          <div role="rowgroup">
            <div role="row" class="vrow head">
              {shown.map((c) => (
                <div key={c.id} role="columnheader" class={c.className} aria-sort={ariaSort(c)}>
                  {headerCell(c)}
                </div>
              ))}
            </div>
          </div>
          <DrawnRows
            rows={rows}
            rowH={rowH}
            focus={focus}
            row={row}
            body={body}
            bodyTop={bodyTop}
            turning={turning}
            inside={inside}
            events={bodyEvents}
          />
        </div>
      ) : (
        <table class={`data${fixedLayout ? ' fixed' : ''}`} aria-busy={loading} data-slow={slow || undefined} aria-describedby={`${id}-hint`} aria-rowcount={rows.length + 1}>
          <caption class="sr-only">{props.caption}</caption>
          {fixedLayout ? (
            <colgroup>
              {shown.map((c) => (
                <col key={c.id} style={c.width ? { width: c.width } : undefined} />
              ))}
            </colgroup>
          ) : null}
          <thead>
            <tr>
              {shown.map((c) => (
                <th key={c.id} scope="col" class={c.className} aria-sort={ariaSort(c)}>
                  {headerCell(c)}
                </th>
              ))}
            </tr>
          </thead>
          <tbody ref={body as Ref<HTMLTableSectionElement>} {...bodyEvents}>
            {rows.map((r, i) => row(r, i))}
          </tbody>
        </table>
      )}
      {error ? (
        <div class="table-state error" role="alert">
          {t('table.loadFailed', { text: describeError(error) })}{' '}
          <button type="button" onClick={() => setAttempt((a) => a + 1)}>
            {t('table.retry')}
          </button>
        </div>
      ) : page && rows.length === 0 && !loading ? (
        <div class="table-state empty">{props.empty ?? t('table.empty')}</div>
      ) : loading && !page ? (
        <div class="table-state loading">{t('table.loading')}</div>
      ) : null}
      <div class="pager">
        <button type="button" onClick={toFirst} disabled={!hasPrev || loading}>
          {t('table.first')}
        </button>
        <button type="button" onClick={prev} disabled={!hasPrev || loading} data-pager="prev">
          {t('table.prev')}
        </button>
        <span class="range" aria-live="polite">
          {loading ? t('table.loading') : range}
        </span>
        <button type="button" onClick={next} disabled={!hasNext || loading} data-pager="next">
          {t('table.next')}
        </button>
        {props.pageSizes ? (
          <label class="page-size">
            {t('table.pageSize')}{' '}
            <select
              value={pageSize}
              onChange={(e) => {
                setPageSize(Number((e.target as HTMLSelectElement).value));
                toFirst();
              }}
            >
              {props.pageSizes.map((s) => (
                <option key={s} value={s}>
                  {s}
                </option>
              ))}
            </select>
          </label>
        ) : null}
        <span id={`${id}-hint`} class="hint">
          {t('table.keyboardHint')}
        </span>
      </div>
    </div>
  );
}

type Held<T> = { current: T };

/** What the keyboard and the focus do in a table's rows. */
interface BodyEvents {
  onKeyDown: (e: KeyboardEvent) => void;
  onFocusIn: () => void;
  onFocusOut: (e: FocusEvent) => void;
}

interface DrawnRowsProps<R> {
  rows: R[];
  rowH: number;
  focus: number;
  row: (r: R, i: number) => JSX.Element;
  body: Held<HTMLElement | null>;
  bodyTop: Held<number>;
  turning: Held<boolean>;
  inside: Held<boolean>;
  events: BodyEvents;
}

/**
 * The body of a table of long pages: a box of the whole page's height in which only the rows in
 * view and a margin exist. Each frame adds a few rows, those in view first, so a new page or a
 * jump of the scroll is drawn over several short frames; the table around is not drawn again.
 */
function DrawnRows<R>(props: DrawnRowsProps<R>): JSX.Element {
  // The frames' callbacks and listeners outlive a drawing: they read the props of the last one.
  const latest = useRef(props);
  latest.current = props;
  const { rows, rowH, body, focus, inside } = props;
  const [, redraw] = useState(0);
  const win = useRef<Span>([0, 0]);
  const view = useRef<Span>([0, Math.ceil(window.innerHeight / rowH)]);
  const want = useRef<Span>([0, view.current[1] + OVERSCAN]);
  const shown = useRef<R[]>([]);
  const frame = useRef(0);

  const place = (top: number) => {
    const { rows, rowH } = latest.current;
    const r = rowsInView({ top, height: window.innerHeight, rowH, count: rows.length, margin: OVERSCAN });
    view.current = r.view;
    want.current = r.want;
  };
  const step = () => {
    frame.current = 0;
    // During a page turn the old page's rows stay as they are: none is drawn for it.
    const { turning, bodyTop } = latest.current;
    if (turning.current || !body.current) return;
    const top = body.current.getBoundingClientRect().top;
    bodyTop.current = top + window.scrollY;
    place(top);
    const next = nextWindow(win.current, view.current, want.current, ROWS_A_FRAME);
    if (!sameSpan(next, win.current)) {
      win.current = next;
      redraw((x) => x + 1);
    }
    if (!sameSpan(next, want.current)) schedule();
  };
  const schedule = () => {
    if (!frame.current) frame.current = requestAnimationFrame(step);
  };

  // A new page: its rows are drawn from the top of the view, a few a frame; rows whose data did
  // not change stay as they are.
  if (shown.current !== rows) {
    const before = shown.current;
    shown.current = rows;
    let changed = 0;
    for (let i = win.current[0]; i < win.current[1]; i++) if (rows[i] !== before[i]) changed++;
    if (changed > ROWS_A_FRAME || win.current[1] > rows.length || win.current[0] >= win.current[1]) {
      place(props.bodyTop.current - window.scrollY);
      win.current = nextWindow([0, 0], view.current, want.current, ROWS_A_FRAME);
    }
  }
  useLayoutEffect(schedule, [rows]);

  useEffect(() => {
    window.addEventListener('scroll', schedule, { passive: true });
    window.addEventListener('resize', schedule);
    return () => {
      window.removeEventListener('scroll', schedule);
      window.removeEventListener('resize', schedule);
      if (frame.current) cancelAnimationFrame(frame.current);
      frame.current = 0;
    };
  }, []);

  // The keyboard went to a row that is not drawn: it is drawn at once with a few around it, and
  // its place brought into view; the rows in view follow from there.
  const seek = useRef(-1);
  useEffect(() => {
    if (!inside.current) return;
    seek.current = focus;
    if (focus >= win.current[0] && focus < win.current[1]) return;
    const top = (body.current?.getBoundingClientRect().top ?? 0) + window.scrollY;
    window.scrollTo({ top: top + focus * rowH - window.innerHeight / 2 });
    const around: Span = [Math.max(0, focus - OVERSCAN), Math.min(rows.length, focus + 1 + OVERSCAN)];
    win.current = nextWindow([0, 0], [focus, focus + 1], around, ROWS_A_FRAME);
    redraw((x) => x + 1);
  }, [focus, rows]);

  const [from, to] = win.current;
  // The row the keyboard went to gets the focus once it is drawn.
  useEffect(() => {
    if (!inside.current || seek.current !== focus) return;
    const el = body.current?.querySelector<HTMLElement>(`[data-index="${focus}"]`);
    if (!el) return;
    seek.current = -1;
    if (document.activeElement !== el) el.focus();
  }, [focus, rows, from, to]);

  return (
    <div role="rowgroup" class="vbody" style={{ height: `${rows.length * rowH}px` }} ref={body as Ref<HTMLDivElement>} {...props.events}>
      {rows.slice(from, to).map((r, j) => props.row(r, j + from))}
    </div>
  );
}

/** A loader over rows the page already holds: sorts by `sortKey` and cuts the page. */
export function localPages<R>(rows: readonly R[], sortValue?: (row: R, key: string) => string | number) {
  return (q: PageQuery): Promise<Page<R>> => {
    let all = [...rows];
    if (q.sort && sortValue) {
      const { key, dir } = q.sort;
      all.sort((a, b) => {
        const x = sortValue(a, key);
        const y = sortValue(b, key);
        const c = typeof x === 'number' && typeof y === 'number' ? x - y : String(x).localeCompare(String(y), 'ru');
        return dir === 'asc' ? c : -c;
      });
    }
    return Promise.resolve({ rows: all.slice(q.offset, q.offset + q.limit), total: all.length });
  };
}
