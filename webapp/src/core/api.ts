// The typed client of the back end's module APIs.
//
// Every request of the application goes through one `ApiClient`: JSON in and out, the session
// cookie as the browser holds it (never read or stored by the application), and one error type,
// `ApiError`, that carries the server's status, its message and its `code`. A 401 tells the
// session layer that the session is gone (back to sign-in, then back to the page); a 403 with the
// code "password_change_required" that the password must be changed first; any other error is the
// caller's to show (core/errors.ts says it in the operator's words).
//
// The routes themselves are declared once each with `route()` in core/endpoints/*.ts, by method,
// module and the path exactly as the module's OpenAPI file in docs_site/ writes it; a unit test
// checks every declared route against those files.
export type Method = 'GET' | 'POST' | 'PUT' | 'PATCH' | 'DELETE' | 'HEAD';

/** The module APIs and where the back end mounts them. */
export const MODULES = {
  auth: '/api/auth',
  hw: '/api/hw',
  perm: '/api/perm',
  journal: '/api/journal',
  system: '/api/system',
  security: '/api/security',
  accessRuntime: '/api/access-runtime',
  front: '',
} as const;
export type ModuleName = keyof typeof MODULES;

export type QueryValue = string | number | boolean | null | undefined | readonly (string | number)[];
export type Query = Record<string, QueryValue>;

/** Header by which a request says it is a background poll: it does not keep the session alive. */
export const BACKGROUND_HEADER = 'X-VLX-Background-Poll';

export class ApiError extends Error {
  /** HTTP status; 0 when the server could not be reached. */
  readonly status: number;
  /** The server's machine-readable `code`, when it gave one. */
  readonly code: string | undefined;
  /** The server's own message (`error` of its answer), or the transport's. */
  readonly serverMessage: string;
  /** The whole answer body, parsed when it was JSON. */
  readonly body: unknown;

  constructor(status: number, serverMessage: string, code?: string, body?: unknown) {
    super(status === 0 ? `network: ${serverMessage}` : `${status}: ${serverMessage}`);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
    this.serverMessage = serverMessage;
    this.body = body;
  }

  get network(): boolean {
    return this.status === 0;
  }
  get unauthorized(): boolean {
    return this.status === 401;
  }
  get passwordChangeRequired(): boolean {
    return this.status === 403 && this.code === 'password_change_required';
  }
  /** Refused for want of a right (not a password-change hold, not a refused field). */
  get forbidden(): boolean {
    return this.status === 403 && this.code === undefined;
  }
}

export function isApiError(e: unknown): e is ApiError {
  return e instanceof ApiError;
}

export function isAbort(e: unknown): boolean {
  return e instanceof DOMException ? e.name === 'AbortError' : (e as { name?: string })?.name === 'AbortError';
}

/** A query string of `q`: list values repeat the key (the APIs' "form, explode" style); empty values are left out. */
export function queryString(q: Query | undefined): string {
  if (!q) return '';
  const parts: string[] = [];
  for (const [k, v] of Object.entries(q)) {
    if (v === undefined || v === null || v === '') continue;
    const values = Array.isArray(v) ? v : [v as string | number | boolean];
    for (const one of values) {
      if (one === '' || one === undefined || one === null) continue;
      parts.push(`${encodeURIComponent(k)}=${encodeURIComponent(String(one))}`);
    }
  }
  return parts.length ? `?${parts.join('&')}` : '';
}

/** The names of the `{param}` placeholders of a path, as a type. */
export type PathParams<P extends string> = P extends `${string}{${infer Name}}${infer Rest}`
  ? { [K in Name | keyof PathParams<Rest>]: string | number }
  : {};

/** Fills the `{param}` placeholders of `template`, each value encoded as one path segment. */
export function fillPath(template: string, params: Record<string, string | number> | undefined): string {
  return template.replace(/\{(\w+)\}/g, (_, name: string) => {
    const v = params?.[name];
    if (v === undefined || v === '') throw new Error(`path ${template}: no value for {${name}}`);
    return encodeURIComponent(String(v));
  });
}

export interface RequestOptions {
  query?: Query;
  /** JSON body; a FormData or Blob goes as it is. */
  body?: unknown;
  signal?: AbortSignal;
  /** A background poll: it must not keep the session alive. */
  background?: boolean;
  headers?: Record<string, string>;
}

export interface ClientHooks {
  /** The server refused the session (401): it has ended or expired. */
  onUnauthorized?: (e: ApiError) => void;
  /** The server holds the account until its password is changed. */
  onPasswordChangeRequired?: (e: ApiError) => void;
  /** The server refused a right the operator was thought to hold: the rights may have changed. */
  onForbidden?: (e: ApiError) => void;
}

type FetchFn = (input: string, init?: RequestInit) => Promise<Response>;

export interface DownloadProgress {
  /** Bytes received so far. */
  received: number;
  /** Bytes to come in all, when the server said. */
  total?: number;
}

export class ApiClient {
  private readonly fetchFn: FetchFn;
  hooks: ClientHooks;

  constructor(fetchFn?: FetchFn, hooks: ClientHooks = {}) {
    this.fetchFn = fetchFn ?? ((input, init) => globalThis.fetch(input, init));
    this.hooks = hooks;
  }

  /** One request; resolves with the parsed JSON answer (undefined for an empty one). */
  async request<T>(method: Method, url: string, opts: RequestOptions = {}): Promise<T> {
    const res = await this.send(method, url, opts, 'application/json');
    const text = await res.text();
    if (text === '') return undefined as T;
    try {
      return JSON.parse(text) as T;
    } catch {
      throw new ApiError(res.status, 'invalid JSON in the answer', undefined, text);
    }
  }

  /**
   * A file answer (CSV export, report file), read piece by piece so that `onProgress` can show how
   * far it got; resolves with the file and the name the server gave it.
   */
  async download(
    method: Method,
    url: string,
    opts: RequestOptions & { onProgress?: (p: DownloadProgress) => void } = {},
  ): Promise<{ blob: Blob; fileName: string | undefined; type: string }> {
    const res = await this.send(method, url, opts, '*/*');
    const type = res.headers.get('Content-Type') ?? 'application/octet-stream';
    const fileName = fileNameOf(res.headers.get('Content-Disposition'));
    const length = Number(res.headers.get('Content-Length') ?? '');
    const total = Number.isFinite(length) && length > 0 ? length : undefined;
    if (!res.body) {
      const blob = await res.blob();
      opts.onProgress?.({ received: blob.size, total });
      return { blob, fileName, type };
    }
    const reader = res.body.getReader();
    const chunks: Uint8Array[] = [];
    let received = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      chunks.push(value);
      received += value.byteLength;
      opts.onProgress?.({ received, total });
    }
    return { blob: new Blob(chunks as BlobPart[], { type }), fileName, type };
  }

  private async send(method: Method, url: string, opts: RequestOptions, accept: string): Promise<Response> {
    const headers: Record<string, string> = { Accept: accept, ...opts.headers };
    let body: BodyInit | undefined;
    if (opts.body !== undefined) {
      if (opts.body instanceof FormData || opts.body instanceof Blob) body = opts.body;
      else {
        headers['Content-Type'] = 'application/json';
        body = JSON.stringify(opts.body);
      }
    }
    if (opts.background) headers[BACKGROUND_HEADER] = '1';
    let res: Response;
    try {
      res = await this.fetchFn(url + queryString(opts.query), {
        method,
        headers,
        body,
        credentials: 'same-origin',
        cache: 'no-store',
        signal: opts.signal,
      });
    } catch (e) {
      if (isAbort(e)) throw e;
      throw new ApiError(0, e instanceof Error ? e.message : String(e));
    }
    if (res.ok) return res;
    const err = await errorOf(res);
    if (err.unauthorized) this.hooks.onUnauthorized?.(err);
    else if (err.passwordChangeRequired) this.hooks.onPasswordChangeRequired?.(err);
    else if (err.forbidden) this.hooks.onForbidden?.(err);
    throw err;
  }
}

async function errorOf(res: Response): Promise<ApiError> {
  let text = '';
  try {
    text = await res.text();
  } catch {
    /* the body could not be read: the status says enough */
  }
  let body: unknown = text;
  let message = text.trim() || res.statusText || `HTTP ${res.status}`;
  let code: string | undefined;
  try {
    const parsed = JSON.parse(text) as { error?: unknown; code?: unknown };
    body = parsed;
    if (parsed && typeof parsed.error === 'string') message = parsed.error;
    if (parsed && typeof parsed.code === 'string' && parsed.code !== '') code = parsed.code;
  } catch {
    /* plain text answer */
  }
  return new ApiError(res.status, message, code, body);
}

function fileNameOf(disposition: string | null): string | undefined {
  if (!disposition) return undefined;
  const star = /filename\*=UTF-8''([^;]+)/i.exec(disposition);
  if (star?.[1]) {
    try {
      return decodeURIComponent(star[1]);
    } catch {
      /* fall through to the plain name */
    }
  }
  const plain = /filename="?([^";]+)"?/i.exec(disposition);
  return plain?.[1];
}

// ---- Declared routes --------------------------------------------------------------------------

/** A route as declared: its method, its module and its path as the module's OpenAPI file has it. */
export interface DeclaredRoute {
  method: Method;
  module: ModuleName;
  path: string;
}

const declared: DeclaredRoute[] = [];

/** Every route declared so far (for the check against the OpenAPI files). */
export function declaredRoutes(): readonly DeclaredRoute[] {
  return declared;
}

let client = new ApiClient();

/** The client every declared route uses (the application sets its hooks; tests swap it). */
export function apiClient(): ApiClient {
  return client;
}
export function setApiClient(c: ApiClient): void {
  client = c;
}

type ParamsArg<P extends string> = keyof PathParams<P> extends never
  ? { params?: undefined }
  : { params: PathParams<P> };

export type RouteArgs<P extends string, Q, B> = ParamsArg<P> &
  ([Q] extends [void] ? { query?: undefined } : { query?: Q }) &
  ([B] extends [void] ? { body?: undefined } : { body: B }) & {
    signal?: AbortSignal;
    background?: boolean;
  };

export interface RouteFn<P extends string, Q, B, R> {
  (args: RouteArgs<P, Q, B>): Promise<R>;
  /** The URL of the route with these arguments (for links and downloads). */
  url(args: ParamsArg<P> & { query?: Query }): string;
  readonly declared: DeclaredRoute;
}

/**
 * Declares a route: `route<Answer, Query, Body>()('GET', 'journal', '/api/v1/journal/events/{eventId}')`.
 * The result is a function that calls it with typed path parameters, query and body.
 */
export function route<R, Q = void, B = void>() {
  return <P extends string>(method: Method, module: ModuleName, path: P): RouteFn<P, Q, B, R> => {
    const d: DeclaredRoute = { method, module, path };
    declared.push(d);
    const urlOf = (params: Record<string, string | number> | undefined) => MODULES[module] + fillPath(path, params);
    const fn = ((args: RouteArgs<P, Q, B>) =>
      client.request<R>(method, urlOf(args.params as Record<string, string | number> | undefined), {
        query: args.query as Query | undefined,
        body: args.body,
        signal: args.signal,
        background: args.background,
      })) as RouteFn<P, Q, B, R>;
    fn.url = (args) => urlOf(args.params as Record<string, string | number> | undefined) + queryString(args.query);
    Object.defineProperty(fn, 'declared', { value: d });
    return fn;
  };
}
