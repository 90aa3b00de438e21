// What a failure means to the operator, in the catalogue's words.
import { isApiError } from './api';
import { serverText, t } from './i18n';

/** One line for the operator: a refused right, an unreachable server, or the server's own message. */
export function describeError(e: unknown): string {
  if (isApiError(e)) {
    if (e.network) return t('error.network');
    if (e.forbidden) return t('error.forbidden');
    if (e.status === 404 && /^(not found|404 page not found)$/i.test(e.serverMessage.trim())) return t('error.notFound');
    const text = serverText(e.serverMessage);
    return e.status >= 500 ? t('error.status', { status: e.status, text }) : text;
  }
  if (e instanceof Error) return e.message;
  return String(e);
}
