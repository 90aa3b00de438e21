// Sign-in and the signed-in operator (docs_site/openapi-auth-v1.yaml, under /api/auth).
import { route } from '../api';

export interface Operator {
  id: number;
  login: string;
  displayName?: string;
  status?: 'active' | 'disabled';
  roleId?: number;
  roleName?: string;
  mustChangePassword?: boolean;
  lastLoginAt?: string;
  permissions?: string[] | null;
}

export interface Principal {
  operator?: Operator;
  permissions?: string[] | null;
  enforcePasswordChange?: boolean;
}

export interface LoginBody {
  login: string;
  password: string;
}

export interface PasswordBody {
  currentPassword: string;
  newPassword: string;
}

/** The rules of the password change body as the API states them (at most 1024 bytes). */
export const PASSWORD_MAX_BYTES = 1024;

export const login = route<Principal, void, LoginBody>()('POST', 'auth', '/api/v1/login');
export const logout = route<{ ok: boolean }>()('POST', 'auth', '/api/v1/logout');
export const me = route<Principal>()('GET', 'auth', '/api/v1/me');
export const changeOwnPassword = route<{ ok: boolean }, void, PasswordBody>()('POST', 'auth', '/api/v1/me/password');
