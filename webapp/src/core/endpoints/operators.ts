// Operators, roles, sessions and the security settings of the operator API
// (docs_site/openapi-auth-v1.yaml, under /api/auth).
import { route } from '../api';
import type { Operator } from './auth';
import type { Rules } from '../validate';

export interface RegistryEntry {
  key: string;
  domain: string;
  area: string;
  level: string;
  rank: number;
  titleRu?: string;
  descriptionRu?: string;
}

export interface Role {
  id: number;
  code: string;
  name: string;
  description?: string;
  builtIn?: boolean;
  permissions?: string[] | null;
}

export interface Session {
  id: number;
  operatorId: number;
  operatorLogin?: string;
  operatorDisplayName?: string;
  roleName?: string;
  createdAt?: string;
  expiresAt?: string;
  lastSeenAt?: string;
  userAgent?: string;
  remoteAddr?: string;
  current?: boolean;
}

/** The password policies, weakest first. */
export const PASSWORD_POLICIES = ['none', 'standard', 'strict'] as const;

export interface SecuritySettings {
  sessionIdleMinutes: number;
  allowEmptyPassword: boolean;
  passwordPolicy: (typeof PASSWORD_POLICIES)[number];
  forcePasswordChange: boolean;
}

export interface OperatorCreate {
  login: string;
  displayName?: string;
  password: string;
  status?: 'active' | 'disabled';
  roleId?: number;
  permissions?: string[];
}
export interface OperatorPatch {
  displayName?: string;
  status?: 'active' | 'disabled';
  password?: string;
  roleId?: number;
}

type Registry = { permissionKeys?: string[]; permissionRegistry?: RegistryEntry[] };

export const listOperators = route<{ items: Operator[] | null; roles: Role[] | null } & Registry>()('GET', 'auth', '/api/v1/operators');
export const createOperator = route<Operator, void, OperatorCreate>()('POST', 'auth', '/api/v1/operators');
export const patchOperator = route<Operator, void, OperatorPatch>()('PATCH', 'auth', '/api/v1/operators/{operatorId}');
export const deleteOperator = route<{ ok: boolean }>()('DELETE', 'auth', '/api/v1/operators/{operatorId}');
export const setOperatorPermissions = route<Operator, void, { permissions: string[] }>()('PUT', 'auth', '/api/v1/operators/{operatorId}/permissions');

export const listRoles = route<{ items: Role[] | null } & Registry>()('GET', 'auth', '/api/v1/roles');
export const createRole = route<Role, void, { code?: string; name: string; description?: string; permissions?: string[] }>()('POST', 'auth', '/api/v1/roles');
export const patchRole = route<Role, void, { name?: string; description?: string }>()('PATCH', 'auth', '/api/v1/roles/{roleId}');
export const deleteRole = route<{ ok: boolean }>()('DELETE', 'auth', '/api/v1/roles/{roleId}');
export const setRolePermissions = route<Role, void, { permissions: string[] }>()('PUT', 'auth', '/api/v1/roles/{roleId}/permissions');

export const listSessions = route<{ items: Session[] }>()('GET', 'auth', '/api/v1/sessions');
export const endSession = route<{ ok: boolean; alreadyRevoked?: boolean }>()('DELETE', 'auth', '/api/v1/sessions/{sessionId}');

export const getSecuritySettings = route<SecuritySettings>()('GET', 'auth', '/api/v1/security-settings');
export const putSecuritySettings = route<SecuritySettings, void, SecuritySettings>()('PUT', 'auth', '/api/v1/security-settings');

/** The settings' bounds as the API states them. */
export const SETTINGS_RULES: Rules<{ sessionIdleMinutes: string }> = {
  sessionIdleMinutes: { required: true, integer: true, min: 1, max: 10080 },
};

/** An account's login and password as the API bounds them (bytes after trimming). */
export const OPERATOR_RULES: Rules<{ login: string; password: string }> = {
  login: { required: true, maxBytes: 256 },
  password: { maxBytes: 1024 },
};
