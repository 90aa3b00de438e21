// @vitest-environment happy-dom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { ApiError } from '../src/core/api';
import { DataTable, type Column, type PageQuery } from '../src/ui/Table';
import { Form, TextField, useForm } from '../src/ui/Form';
import { settle } from './helpers';

interface Row {
  id: number;
  name: string;
}

const columns: Column<Row>[] = [
  { id: 'id', title: 'Номер', cell: (r) => r.id, fixed: true },
  { id: 'name', title: 'Название', cell: (r) => r.name },
  { id: 'extra', title: 'Ещё', cell: () => 'x', hidden: true },
];

let root: HTMLElement;
beforeEach(() => {
  root = document.createElement('div');
  document.body.appendChild(root);
  localStorage.clear();
  window.scrollTo(0, 0);
});
afterEach(() => {
  render(null, root);
  root.remove();
});

const frame = () => new Promise((ok) => requestAnimationFrame(() => ok(undefined)));

/** Waits for the loads and for the frames that draw a long page's rows a few at a time. */
async function flush() {
  for (let i = 0; i < 16; i++) {
    await act(async () => {
      await settle(2);
      await frame();
    });
  }
}

const text = (sel: string) => root.querySelector(sel)?.textContent ?? '';
const rowsShown = () => [...root.querySelectorAll('[data-row]')].map((tr) => tr.getAttribute('data-row'));
const click = async (el: Element | null) => {
  await act(() => {
    (el as HTMLElement).click();
  });
  await flush();
};

/** A server of 250 rows that pages by cursor, as the journal does. */
function cursorServer() {
  const asked: PageQuery[] = [];
  const load = async (q: PageQuery) => {
    asked.push(q);
    const start = q.cursor ? Number(q.cursor) : 0;
    const rows = Array.from({ length: Math.min(q.limit, 250 - start) }, (_, i) => ({ id: start + i + 1, name: `r${start + i + 1}` }));
    const next = start + rows.length;
    return { rows, total: 250, nextCursor: next < 250 ? String(next) : undefined };
  };
  return { asked, load };
}

describe('DataTable', () => {
  it('pages forward and back by cursor and shows where it is', async () => {
    const s = cursorServer();
    render(<DataTable id="t" caption="c" columns={columns} load={s.load} rowKey={(r) => String(r.id)} pageSize={100} />, root);
    await flush();
    expect(rowsShown()[0]).toBe('1');
    expect(text('.range').replace(/\s/g, ' ')).toBe('1–100 из 250');
    await click(root.querySelector('[data-pager=next]'));
    await click(root.querySelector('[data-pager=next]'));
    expect(rowsShown()).toHaveLength(50);
    expect(rowsShown()[0]).toBe('201');
    expect((root.querySelector('[data-pager=next]') as HTMLButtonElement).disabled).toBe(true);
    await click(root.querySelector('[data-pager=prev]'));
    expect(rowsShown()[0]).toBe('101');
    expect(s.asked.map((q) => q.cursor)).toEqual([undefined, '100', '200', '100']);
  });

  it('starts again at the first page when the filters change', async () => {
    const s = cursorServer();
    const view = (f: string) => <DataTable id="t" caption="c" columns={columns} load={s.load} rowKey={(r) => String(r.id)} pageSize={100} deps={[f]} />;
    render(view('a'), root);
    await flush();
    await click(root.querySelector('[data-pager=next]'));
    render(view('b'), root);
    await flush();
    expect(rowsShown()[0]).toBe('1');
    expect(s.asked[s.asked.length - 1]!.cursor).toBeUndefined();
  });

  it('says so when there is nothing, and offers a retry after a failure', async () => {
    let fail = true;
    const load = async () => {
      if (fail) throw new ApiError(500, 'database is locked');
      return { rows: [] as Row[], total: 0 };
    };
    render(<DataTable id="t" caption="c" columns={columns} load={load} rowKey={(r) => String(r.id)} empty="Событий нет" />, root);
    await flush();
    expect(text('.table-state.error')).toContain('database is locked');
    fail = false;
    await click(root.querySelector('.table-state.error button'));
    expect(text('.table-state.empty')).toBe('Событий нет');
  });

  it('is used from the keyboard: arrows move, Enter opens, PageDown turns the page', async () => {
    const s = cursorServer();
    const opened: number[] = [];
    render(<DataTable id="t" caption="c" columns={columns} load={s.load} rowKey={(r) => String(r.id)} pageSize={10} onActivate={(r) => opened.push(r.id)} />, root);
    await flush();
    const key = async (k: string) => {
      await act(() => {
        (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
      });
      await flush();
    };
    await act(() => {
      root.querySelector<HTMLElement>('[data-row]')!.focus();
    });
    await key('ArrowDown');
    await key('ArrowDown');
    await key('Enter');
    expect(opened).toEqual([3]);
    await key('End');
    await key('Enter');
    expect(opened).toEqual([3, 10]);
    await key('PageDown');
    expect(rowsShown()[0]).toBe('11');
    // The keyboard stays in the rows of the new page: the next keys still work.
    expect((document.activeElement as HTMLElement).getAttribute('data-row')).toBe('11');
    await key('PageDown');
    expect(rowsShown()[0]).toBe('21');
    await key('PageUp');
    await key('ArrowDown');
    await key('Enter');
    expect(opened).toEqual([3, 10, 12]);
  });

  it('draws only the rows in view of a long page, and the keyboard still reaches every row', async () => {
    const load = async (q: PageQuery) => ({
      rows: Array.from({ length: q.limit }, (_, i) => ({ id: i + 1, name: `r${i + 1}` })),
      total: 100_000,
      nextCursor: 'x',
    });
    const opened: number[] = [];
    render(<DataTable id="t" caption="c" columns={columns} load={load} rowKey={(r) => String(r.id)} pageSize={500} rowHeight={30} onActivate={(r) => opened.push(r.id)} />, root);
    await flush();
    expect(root.querySelector('[role=table]')!.getAttribute('aria-rowcount')).toBe('501');
    expect(rowsShown().length).toBeLessThan(80);
    expect(rowsShown()[0]).toBe('1');
    // The rows not drawn still take their room, so the page scrolls as if they were there.
    expect(root.querySelector<HTMLElement>('.vbody')!.style.height).toBe('15000px');
    await act(() => {
      root.querySelector<HTMLElement>('[data-row]')!.focus();
    });
    await act(() => {
      document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'End', bubbles: true }));
    });
    await flush();
    expect(rowsShown()).toContain('500');
    expect((document.activeElement as HTMLElement).getAttribute('data-row')).toBe('500');
    await act(() => {
      document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    });
    expect(opened).toEqual([500]);
  });

  it('draws a new long page a few rows a frame, from the top of the view, each row once', async () => {
    // Frames run when the test says.
    const queued = new Map<number, FrameRequestCallback>();
    let ids = 0;
    const real = [window.requestAnimationFrame, window.cancelAnimationFrame] as const;
    window.requestAnimationFrame = (cb) => (queued.set(++ids, cb), ids);
    window.cancelAnimationFrame = (id) => void queued.delete(id);
    try {
      const drawn: number[] = [];
      const counted: Column<Row>[] = [{ id: 'id', title: 'Номер', cell: (r) => (drawn.push(r.id), r.id), fixed: true }];
      const s = cursorServer();
      // The rows drawn when the page came, then in each frame.
      const frames = async (base: number) => {
        const out: number[][] = [];
        const take = () => {
          if (drawn.length) out.push(drawn.map((id) => id - base).sort((a, b) => a - b));
          drawn.length = 0;
        };
        await act(async () => {
          await settle(3);
        });
        take();
        for (let i = 0; i < 16; i++) {
          await act(async () => {
            const now = [...queued.values()];
            queued.clear();
            for (const cb of now) cb(0);
            await settle(1);
          });
          take();
        }
        return out;
      };
      render(<DataTable id="t" caption="c" columns={counted} load={s.load} rowKey={(r) => String(r.id)} pageSize={100} rowHeight={30} />, root);
      const all = Array.from({ length: Math.ceil(window.innerHeight / 30) + 4 }, (_, i) => i + 1);
      for (const base of [0, 100]) {
        if (base) {
          drawn.length = 0;
          await act(() => root.querySelector<HTMLElement>('[data-pager=next]')!.click());
        }
        const got = await frames(base);
        expect(got.length).toBeGreaterThan(2);
        expect(got[0]).toEqual([1, 2, 3, 4, 5, 6]);
        for (const f of got) expect(f.length).toBeLessThanOrEqual(6);
        expect(got.flat().sort((a, b) => a - b)).toEqual(all);
      }
    } finally {
      [window.requestAnimationFrame, window.cancelAnimationFrame] = real;
    }
  });

  it('draws a row again only when its data, its focus or the columns change', async () => {
    const drawn: number[] = [];
    const counted: Column<Row>[] = [{ id: 'id', title: 'Номер', cell: (r) => (drawn.push(r.id), r.id), fixed: true }];
    // The same row objects on every load, as a page of rows the server did not change.
    const all = Array.from({ length: 250 }, (_, i) => ({ id: i + 1, name: `r${i + 1}` }));
    let asked = 0;
    const load = async (q: PageQuery) => {
      asked++;
      const start = q.cursor ? Number(q.cursor) : 0;
      const next = Math.min(250, start + q.limit);
      return { rows: all.slice(start, next), total: 250, nextCursor: next < 250 ? String(next) : undefined };
    };
    const view = (refresh: number) => (
      <DataTable id="t" caption="c" columns={counted} load={load} rowKey={(r) => String(r.id)} pageSize={100} rowHeight={30} refresh={refresh} />
    );
    render(view(0), root);
    await flush();
    const shown = rowsShown().length;
    expect(shown).toBeGreaterThan(2);
    await act(() => {
      root.querySelector<HTMLElement>('[data-row]')!.focus();
    });
    drawn.length = 0;
    await act(() => {
      document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true }));
    });
    await flush();
    // The row the focus left and the row it reached.
    expect(drawn.sort((a, b) => a - b)).toEqual([1, 2]);
    // A reload of the same rows (loading, then loaded) draws none of them again.
    drawn.length = 0;
    render(view(1), root);
    await flush();
    expect(asked).toBe(2);
    expect(drawn).toEqual([]);
    // A new page draws each of its rows once (the old page's rows, whose focus moved, before it).
    await click(root.querySelector('[data-pager=next]'));
    expect(rowsShown()[0]).toBe('101');
    expect(drawn.filter((id) => id > 100).map(String)).toEqual(rowsShown());
  });

  it('lets the operator choose columns and remembers the choice', async () => {
    const s = cursorServer();
    const view = <DataTable id="cols" caption="c" columns={columns} load={s.load} rowKey={(r) => String(r.id)} />;
    render(view, root);
    await flush();
    const heads = () => [...root.querySelectorAll('thead th, [role=columnheader]')].map((th) => th.textContent);
    expect(heads()).toEqual(['Номер', 'Название']);
    const boxes = root.querySelectorAll<HTMLInputElement>('.columns input');
    await click(boxes[1]!); // "Ещё" on
    await click(boxes[0]!); // "Название" off
    expect(heads()).toEqual(['Номер', 'Ещё']);
    render(null, root);
    render(view, root);
    await flush();
    expect(heads()).toEqual(['Номер', 'Ещё']);
  });
});

describe('Form', () => {
  function ReportForm(p: { submit: (v: { name: string; zone: string }) => Promise<unknown> }) {
    const form = useForm({ initial: { name: '', zone: '' }, rules: { name: { required: true } }, submit: p.submit });
    return (
      <Form form={form} submitLabel="Сохранить" id="f">
        <TextField form={form} name="name" label="Название" />
        <TextField form={form} name="zone" label="Зона" />
      </Form>
    );
  }
  const type = async (name: string, value: string) => {
    const input = root.querySelector<HTMLInputElement>(`input[name=${name}]`)!;
    await act(() => {
      input.value = value;
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
  };
  const submit = async () => {
    await act(() => {
      root.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    });
    await flush();
  };
  const fieldError = (name: string) => root.querySelector(`[data-field=${name}] .field-error`)?.textContent;

  it('checks the rules before sending anything', async () => {
    let sent = 0;
    render(<ReportForm submit={async () => sent++} />, root);
    await submit();
    expect(sent).toBe(0);
    expect(fieldError('name')).toBe('Обязательное поле');
  });

  it("shows the server's refusal beside the field it names, else above the buttons", async () => {
    const answers = [new ApiError(400, 'zone is required'), new ApiError(500, 'disk full')];
    render(<ReportForm submit={async () => Promise.reject(answers.shift())} />, root);
    await type('name', 'Офис');
    await submit();
    expect(fieldError('zone')).toBe('Укажите зону присутствия');
    expect(root.querySelector('[data-form-error]')).toBeNull();
    await submit();
    expect(root.querySelector('[data-form-error]')?.textContent).toContain('disk full');
  });
});
