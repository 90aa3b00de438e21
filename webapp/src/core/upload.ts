// A file sent to the server with the progress of its sending (fetch does not report that), with
// the same errors as the API client: an `ApiError` with the server's status, message and code,
// and a 401 handed to the session layer.
import { apiClient, ApiError } from './api';

export interface UploadProgress {
  sent: number;
  total: number;
}

export interface UploadOptions {
  /** The multipart form's fields; a Blob goes as a file part. */
  fields: Record<string, string | Blob | { blob: Blob; name: string }>;
  onProgress?: (p: UploadProgress) => void;
  signal?: AbortSignal;
}

/** POSTs a multipart form to `url`; resolves with the parsed JSON answer. */
export function upload<T>(url: string, o: UploadOptions): Promise<T> {
  const form = new FormData();
  for (const [k, v] of Object.entries(o.fields)) {
    if (typeof v === 'string' || v instanceof Blob) form.append(k, v);
    else form.append(k, v.blob, v.name);
  }
  return new Promise<T>((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', url);
    xhr.setRequestHeader('Accept', 'application/json');
    xhr.withCredentials = true;
    xhr.upload.onprogress = (e) => o.onProgress?.({ sent: e.loaded, total: e.lengthComputable ? e.total : 0 });
    xhr.onerror = () => reject(new ApiError(0, 'upload failed'));
    xhr.onabort = () => reject(new DOMException('aborted', 'AbortError'));
    xhr.onload = () => {
      let body: unknown = xhr.responseText;
      try {
        body = JSON.parse(xhr.responseText);
      } catch {
        /* plain text */
      }
      if (xhr.status >= 200 && xhr.status < 300) return resolve(body as T);
      const obj = body && typeof body === 'object' ? (body as { error?: unknown; code?: unknown }) : {};
      const message = typeof obj.error === 'string' ? obj.error : String(xhr.responseText || xhr.statusText || `HTTP ${xhr.status}`);
      const err = new ApiError(xhr.status, message, typeof obj.code === 'string' ? obj.code : undefined, body);
      if (err.unauthorized) apiClient().hooks.onUnauthorized?.(err);
      reject(err);
    };
    o.signal?.addEventListener('abort', () => xhr.abort());
    xhr.send(form);
  });
}
