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
// that height and only the rows in view (and a few around them) are drawn, so a page of hundreds
// of rows turns and scrolls without long tasks.
import type { ComponentChildren, JSX, Ref } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { describeError } from '../core/errors';
import { formatNumber } from '../core/format';
import { t } from '../core/i18n';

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
  const [win, setWin] = useState<[number, number]>([0, rowH ? 40 : Number.MAX_SAFE_INTEGER]);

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

  useEffect(() => {
    const abort = new AbortController();
    setLoading(true);
    setError(null);
    load({ ...paging, limit: pageSize }, abort.signal).then(
      (p) => {
        if (abort.signal.aborted) return;
        setPage(p);
        setLoading(false);
        setFocus((f) => Math.min(f, Math.max(0, p.rows.length - 1)));
      },
      (e) => {
        if (abort.signal.aborted) return;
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
    // Its first frame draws the upper half of the view, the next one the rest (the window's
    // measure widens it), so no single task lays out and paints the whole view.
    if (rowH) {
      const head = bodyTop.current - 2 * rowH;
      if (window.scrollY > head) window.scrollTo(0, Math.max(0, head));
      setWin([0, Math.ceil(window.innerHeight / rowH / 2)]);
    } else {
      const wrap = body.current?.closest('.table-wrap');
      if (wrap && wrap.getBoundingClientRect().top < 0) wrap.scrollIntoView({ block: 'start' });
    }
  }

  const rows = page?.rows ?? [];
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

  // The rows in view: from the body's place in the window, with a margin on either side.
  useEffect(() => {
    if (!rowH) return;
    const overscan = OVERSCAN;
    let frame = 0;
    const measure = () => {
      frame = 0;
      const top = body.current?.getBoundingClientRect().top ?? 0;
      bodyTop.current = top + window.scrollY;
      const from = Math.max(0, Math.floor(-top / rowH) - overscan);
      const to = from + Math.ceil(window.innerHeight / rowH) + 2 * overscan;
      setWin((w) => (Math.abs(w[0] - from) >= overscan / 2 || w[1] < to ? [from, to] : w));
    };
    const schedule = () => {
      if (!frame) frame = requestAnimationFrame(measure);
    };
    measure();
    window.addEventListener('scroll', schedule, { passive: true });
    window.addEventListener('resize', schedule);
    return () => {
      window.removeEventListener('scroll', schedule);
      window.removeEventListener('resize', schedule);
      if (frame) cancelAnimationFrame(frame);
    };
  }, [rowH, page]);

  useEffect(() => {
    if (rowH && (focus < win[0] || focus >= win[1]) && inside.current) {
      // The row the keyboard went to is out of view: bring it in, the window follows.
      const top = (body.current?.getBoundingClientRect().top ?? 0) + window.scrollY;
      window.scrollTo({ top: top + focus * rowH - window.innerHeight / 2 });
      setWin([Math.max(0, focus - 20), focus + 20]);
      return;
    }
    const el = body.current?.querySelector<HTMLElement>(`[data-index="${focus}"]`);
    if (el && inside.current && document.activeElement !== el) el.focus();
  }, [focus, page, win]);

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
  const bodyEvents = {
    onKeyDown: onKey,
    onFocusIn: () => (inside.current = true),
    onFocusOut: (e: FocusEvent) => {
      // Focus that moves elsewhere leaves the rows; focus lost with a replaced row does not.
      const to = e.relatedTarget as Node | null;
      if (to && !body.current?.contains(to)) inside.current = false;
    },
  };
  const rowProps = (r: R, i: number) => ({
    'data-row': rowKey(r),
    'data-index': i,
    'aria-rowindex': i + 2,
    tabIndex: i === focus ? 0 : -1,
    class: [rowH ? 'vrow' : '', props.onActivate ? 'active' : '', props.rowClass?.(r) ?? ''].join(' ').trim() || undefined,
    onClick: (e: MouseEvent) => {
      setFocus(i);
      if (props.onActivate && !(e.target as HTMLElement).closest('a,button,input,select,label')) props.onActivate(r);
    },
  });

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
          <div role="rowgroup" class="vbody" style={{ height: `${rows.length * rowH}px` }} ref={body as Ref<HTMLDivElement>} {...bodyEvents}>
            {rows.slice(win[0], win[1]).map((r, j) => {
              const i = j + win[0];
              return (
                <div key={i} role="row" {...rowProps(r, i)} style={{ top: `${i * rowH}px` }}>
                  {shown.map((c) => (
                    <div key={c.id} role="cell" class={c.className}>
                      {c.cell(r)}
                    </div>
                  ))}
                </div>
              );
            })}
          </div>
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
            {rows.map((r, i) => (
              <tr key={i} {...rowProps(r, i)}>
                {shown.map((c) => (
                  <td key={c.id} class={c.className}>
                    {c.cell(r)}
                  </td>
                ))}
              </tr>
            ))}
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
