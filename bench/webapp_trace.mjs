// Reading of a chromium performance trace taken by the browser benchmarks: the page's main thread
// tasks, the step of the benchmark each one ran in (marked by console.timeStamp('step: …')), and
// for the long ones what they did, by the thread time each kind of work took on its own (without
// the work nested in it), what started them and how much of the document their layouts covered.

/** The tasks of the busiest renderer main thread, and every traced event of that thread. */
export function mainThread(traced) {
  const mains = new Set(traced.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`));
  const byThread = new Map();
  for (const e of traced) {
    const k = `${e.pid}:${e.tid}`;
    if (!mains.has(k)) continue;
    if (!byThread.has(k)) byThread.set(k, { tasks: [], events: [] });
    const t = byThread.get(k);
    t.events.push(e);
    if (e.name === 'RunTask' && e.ph === 'X') t.tasks.push(e);
  }
  const busy = (t) => t.tasks.reduce((x, e) => x + e.dur, 0);
  return [...byThread.values()].sort((a, b) => busy(b) - busy(a))[0] ?? { tasks: [], events: [] };
}

const own = (e) => (e.tdur ?? e.dur ?? 0) / 1000;

/** The step marked last before `ts`. */
function stepAt(marks, ts) {
  let name = '(before the first step)';
  for (const m of marks) if (m.ts <= ts) name = m.name;
  return name;
}

/** A short word for what an event is about. */
function label(e) {
  const d = e.args?.data ?? {};
  if (e.name === 'EventDispatch') return `EventDispatch(${d.type})`;
  if (e.name === 'FunctionCall') return `FunctionCall(${d.functionName || '?'} ${(d.url ?? '').split('/').pop()}:${d.lineNumber ?? ''})`;
  if (e.name === 'TimerFire') return 'TimerFire';
  if (e.name === 'FireAnimationFrame') return 'FireAnimationFrame';
  return e.name;
}

/** What one task did: thread time by kind of work on its own, its first-level work, its layouts. */
export function anatomy(task, events) {
  const inside = events
    .filter((e) => e !== task && e.ph === 'X' && e.ts >= task.ts && e.ts + (e.dur ?? 0) <= task.ts + task.dur)
    .sort((a, b) => a.ts - b.ts || (b.dur ?? 0) - (a.dur ?? 0));
  const frames = [];
  const top = [];
  const stack = [];
  const layouts = [];
  for (const e of inside) {
    while (stack.length && stack[stack.length - 1].end <= e.ts) stack.pop();
    const parent = stack[stack.length - 1];
    if (parent) parent.children += own(e);
    else top.push(e);
    const frame = { e, end: e.ts + (e.dur ?? 0), children: 0 };
    stack.push(frame);
    frames.push(frame);
    if (e.name === 'Layout') {
      const b = e.args?.beginData ?? {};
      layouts.push(`${Math.round(own(e))} ms ${b.dirtyObjects ?? '?'}/${b.totalObjects ?? '?'} objects${b.partialLayout ? ' partial' : ''}`);
    }
    if (e.name === 'UpdateLayoutTree') {
      const n = e.args?.elementCount ?? e.args?.data?.elementCount;
      if (n !== undefined) layouts.push(`style ${Math.round(own(e))} ms ${n} elements`);
    }
  }
  const self = new Map();
  for (const f of frames) self.set(f.e.name, (self.get(f.e.name) ?? 0) + own(f.e) - f.children);
  const gaps = own(task) - top.reduce((x, e) => x + own(e), 0);
  if (gaps > 0.5) self.set('(untraced)', gaps);
  const starts = [...new Set(top.map(label))].slice(0, 4);
  return { self: [...self].filter(([, v]) => v >= 0.5).sort((a, b) => b[1] - a[1]), starts, layouts };
}

/**
 * Logs each task over `limitMs` of own (thread) time with its step and what it did, and answers
 * per step the count of tasks over the limit by wall and by own time, the longest by each, and
 * the p95 and p99 of the own time of its tasks of more than 2 ms (`owns`).
 */
export function traceReport(traced, log, ms, limitMs = 50) {
  const { tasks, events } = mainThread(traced);
  const marks = events
    .filter((e) => e.name === 'TimeStamp' && String(e.args?.data?.message ?? '').startsWith('step: '))
    .map((e) => ({ ts: e.ts, name: e.args.data.message.slice(6) }))
    .sort((a, b) => a.ts - b.ts);
  const steps = new Map();
  for (const t of tasks) {
    const s = stepAt(marks, t.ts);
    if (!steps.has(s)) steps.set(s, { wall: 0, own: 0, longestOwn: 0, longestWall: 0, owns: [] });
    const x = steps.get(s);
    x.owns.push(own(t));
    if (t.dur / 1000 > limitMs) x.wall++;
    if (own(t) > limitMs) x.own++;
    x.longestOwn = Math.max(x.longestOwn, own(t));
    x.longestWall = Math.max(x.longestWall, t.dur / 1000);
    if (own(t) <= limitMs && t.dur / 1000 <= limitMs) continue;
    const a = anatomy(t, events);
    log(
      `  (${s}: a task of ${ms(t.dur / 1000)} wall, ${ms(own(t))} own; from ${a.starts.join(', ')}; ` +
        `${a.self.map(([k, v]) => `${k} ${ms(v)}`).join(', ')}${a.layouts.length ? `; layouts ${a.layouts.join(', ')}` : ''})`,
    );
  }
  for (const x of steps.values()) x.owns = x.owns.filter((v) => v > 2).sort((a, b) => a - b);
  return steps;
}
