// Loading one thing from the server into a component: `useResource` runs `load` when the
// component mounts and whenever `deps` change, cancels a load that is no longer wanted, and can
// poll (as a background request, which does not keep the session alive).
import { useEffect, useRef, useState } from 'preact/hooks';

export interface Resource<T> {
  data: T | undefined;
  error: unknown;
  loading: boolean;
  /** When the data was last loaded (ms). */
  at: number | undefined;
  reload: () => void;
}

export interface ResourceOptions {
  /** Load again every so many ms, as a background request. */
  pollMs?: number;
  /** Skip loading while false. */
  enabled?: boolean;
}

export function useResource<T>(
  load: (signal: AbortSignal, background: boolean) => Promise<T>,
  deps: readonly unknown[],
  opts: ResourceOptions = {},
): Resource<T> {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState<unknown>(null);
  const [loading, setLoading] = useState(false);
  const [at, setAt] = useState<number | undefined>(undefined);
  const [attempt, setAttempt] = useState(0);
  const loader = useRef(load);
  loader.current = load;
  const enabled = opts.enabled ?? true;

  useEffect(() => {
    if (!enabled) return;
    let abort = new AbortController();
    let timer: ReturnType<typeof setTimeout> | undefined;
    let stopped = false;
    const run = (background: boolean) => {
      abort = new AbortController();
      if (!background) setLoading(true);
      loader.current(abort.signal, background).then(
        (d) => {
          if (stopped) return;
          setData(d);
          setError(null);
          setAt(Date.now());
          setLoading(false);
          schedule();
        },
        (e) => {
          if (stopped || abort.signal.aborted) return;
          setError(e);
          setLoading(false);
          schedule();
        },
      );
    };
    const schedule = () => {
      if (opts.pollMs && !stopped) timer = setTimeout(() => run(true), opts.pollMs);
    };
    run(false);
    return () => {
      stopped = true;
      abort.abort();
      if (timer) clearTimeout(timer);
    };
  }, [...deps, attempt, enabled, opts.pollMs]);

  return { data, error, loading, at, reload: () => setAttempt((a) => a + 1) };
}
