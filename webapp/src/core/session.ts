// The operator's session as the application sees it.
//
// The server keeps the session in its HttpOnly cookie; the application never sees or stores the
// token. `principal` is the answer of /me: who is signed in and with which rights. `phase` drives
// the shell: "loading" before the first answer, "signedOut" (sign-in page), "passwordChange" (the
// server holds the account until it sets a new password), "signedIn", and "expired" when a request
// was refused with 401: the sign-in page then says so, and after signing in the same page (the
// route stays in the address) opens again.
import { computed, signal } from '@preact/signals';
import { apiClient, isApiError } from './api';
import * as auth from './endpoints/auth';
import { satisfies, type Need } from './rights';

export type Phase = 'loading' | 'signedOut' | 'passwordChange' | 'signedIn' | 'expired';

export const principal = signal<auth.Principal | null>(null);
export const phase = signal<Phase>('loading');

/** The rights of the signed-in operator. */
export const rights = computed<readonly string[]>(() => principal.value?.permissions ?? principal.value?.operator?.permissions ?? []);

/** Whether the signed-in operator may do what `need` names. */
export function can(need: Need): boolean {
  return satisfies(rights.value, need);
}

export function operatorName(): string {
  const op = principal.value?.operator;
  return op?.displayName || op?.login || '';
}

function signedIn(p: auth.Principal | undefined): boolean {
  return !!p?.operator && typeof p.operator.id === 'number' && p.operator.id > 0;
}

function apply(p: auth.Principal | undefined): void {
  if (!signedIn(p)) {
    principal.value = null;
    phase.value = phase.value === 'expired' ? 'expired' : 'signedOut';
    return;
  }
  principal.value = p!;
  phase.value = p!.enforcePasswordChange ? 'passwordChange' : 'signedIn';
}

/** Reads who is signed in (at start and after a password change). */
export async function loadSession(): Promise<void> {
  try {
    apply(await auth.me({}));
  } catch (e) {
    if (isApiError(e) && e.unauthorized) apply(undefined);
    else throw e;
  }
}

export async function signIn(login: string, password: string): Promise<void> {
  apply(await auth.login({ body: { login, password } }));
}

export async function changePassword(currentPassword: string, newPassword: string): Promise<void> {
  await auth.changeOwnPassword({ body: { currentPassword, newPassword } });
  await loadSession();
}

export async function signOut(): Promise<void> {
  try {
    await auth.logout({});
  } finally {
    principal.value = null;
    phase.value = 'signedOut';
  }
}

/** The server refused the session: back to sign-in, keeping the page to return to. */
export function sessionExpired(): void {
  if (phase.value === 'signedIn' || phase.value === 'passwordChange') {
    principal.value = null;
    phase.value = 'expired';
  }
}

let refreshing: Promise<void> | null = null;

/**
 * Reads the signed-in operator's rights again, as a background request: an administrator may have
 * changed the operator's role or rights, and the server checks every request against the rights of
 * now. Concurrent calls share one request; a failure leaves the rights as they were (a 401 still
 * ends the session through the client's hook).
 */
export function refreshRights(): Promise<void> {
  if (phase.value !== 'signedIn') return Promise.resolve();
  if (!refreshing) {
    refreshing = auth
      .me({ background: true })
      .then(
        (p) => {
          if (phase.value === 'signedIn') apply(p);
        },
        () => undefined,
      )
      .finally(() => (refreshing = null));
  }
  return refreshing;
}

/** How often the rights are read again while nothing else asks for them. */
export const RIGHTS_POLL_MS = 60_000;

/** Wires the API client's hooks to the session (called once at start). */
export function connectSession(): void {
  apiClient().hooks = {
    onUnauthorized: () => sessionExpired(),
    onPasswordChangeRequired: () => {
      if (phase.value === 'signedIn') phase.value = 'passwordChange';
    },
    // A refused right: the rights shown may be stale, so what is offered follows the server's.
    onForbidden: () => void refreshRights(),
  };
  setInterval(() => void refreshRights(), RIGHTS_POLL_MS);
}
