// Access policies: the five kinds the permissions API holds (docs_site/openapi-perm-v1.yaml:
// conditions, anti-passback perimeters, quota rules, presence zones, routes), bound to access
// objects by functional tags, and the live state of the access runtime behind them
// (docs_site/openapi-access-runtime-v1.yaml: who is inside a perimeter or a zone, the conditions in
// force, and the resets).
import { route } from '../api';

export interface Condition {
  name: string;
  label?: string;
  ttlSec?: number;
  description?: string;
  setOn?: 'passage' | 'in' | 'out';
  clearOn?: 'never' | 'passage' | 'in' | 'out';
}
export interface Perimeter {
  name: string;
  mode?: 'hard' | 'soft';
  repeatEntryCooldownSec?: number;
  autoClearAfterSec?: number;
  denyInternalExit?: boolean;
}
export interface QuotaRule {
  name: string;
  label?: string;
  graceSec?: number;
  description?: string;
}
export interface PresenceZone {
  name: string;
  label?: string;
  timeoutSec?: number;
  description?: string;
}
export interface AccessRoute {
  routeId?: number;
  name: string;
  label?: string;
  description?: string;
  maxDurationSec?: number;
}

type Ok = { status?: string };
type Body<T> = Omit<T, 'name' | 'routeId'>;

export const listConditions = route<Condition[]>()('GET', 'perm', '/api/v1/conditions');
export const createCondition = route<Condition, void, Body<Condition>>()('POST', 'perm', '/api/v1/conditions');
export const putCondition = route<Condition, void, Body<Condition>>()('PUT', 'perm', '/api/v1/conditions/{name}');
export const deleteCondition = route<Ok>()('DELETE', 'perm', '/api/v1/conditions/{name}');

export const listPerimeters = route<Perimeter[]>()('GET', 'perm', '/api/v1/perimeters');
export const createPerimeter = route<Perimeter, void, Perimeter>()('POST', 'perm', '/api/v1/perimeters');
export const putPerimeter = route<Perimeter, void, Body<Perimeter>>()('PUT', 'perm', '/api/v1/perimeters/{name}');
export const deletePerimeter = route<Ok>()('DELETE', 'perm', '/api/v1/perimeters/{name}');

export const listQuotaRules = route<QuotaRule[]>()('GET', 'perm', '/api/v1/quota-rules');
export const createQuotaRule = route<QuotaRule, void, Body<QuotaRule>>()('POST', 'perm', '/api/v1/quota-rules');
export const putQuotaRule = route<QuotaRule, void, Body<QuotaRule>>()('PUT', 'perm', '/api/v1/quota-rules/{name}');
export const deleteQuotaRule = route<Ok>()('DELETE', 'perm', '/api/v1/quota-rules/{name}');

export const listZones = route<PresenceZone[]>()('GET', 'perm', '/api/v1/presence-zones');
export const createZone = route<PresenceZone, void, Body<PresenceZone>>()('POST', 'perm', '/api/v1/presence-zones');
export const putZone = route<PresenceZone, void, Body<PresenceZone>>()('PUT', 'perm', '/api/v1/presence-zones/{name}');
export const deleteZone = route<Ok>()('DELETE', 'perm', '/api/v1/presence-zones/{name}');

export const listRoutes = route<AccessRoute[]>()('GET', 'perm', '/api/v1/routes');
export const createRoute = route<AccessRoute, void, Body<AccessRoute>>()('POST', 'perm', '/api/v1/routes');
export const putRoute = route<AccessRoute, void, Body<AccessRoute>>()('PUT', 'perm', '/api/v1/routes/{name}');
export const deleteRoute = route<Ok>()('DELETE', 'perm', '/api/v1/routes/{name}');

export interface Occupant {
  perimeterName?: string;
  zoneName?: string;
  personId: number;
  enteredAt?: string;
  lastAoId?: number;
  updatedAt?: string;
}
export interface Reset {
  applied?: boolean;
  opId?: string;
  perimeter?: string;
  zone?: string;
  personId?: number;
}

export const apbOccupancy = route<{ perimeter?: string; items: Occupant[] }, { perimeter?: string }>()('GET', 'accessRuntime', '/api/v1/apb/occupancy');
export const apbReset = route<Reset, void, { perimeter: string; personId?: number; reason?: string }>()('POST', 'accessRuntime', '/api/v1/apb/reset');
export const presenceOccupancy = route<{ zone?: string; items: Occupant[] }, { zone?: string }>()('GET', 'accessRuntime', '/api/v1/presence/occupancy');
export const presenceReset = route<Reset, void, { zone: string; personId?: number; reason?: string }>()('POST', 'accessRuntime', '/api/v1/presence/reset');
export const runtimeConditions = route<{ items: { personId: number; condition: string; value?: string; validUntil?: string }[] }, { personId?: number }>()(
  'GET',
  'accessRuntime',
  '/api/v1/conditions',
);

/** The functional tag prefixes that bind an access object to a policy, by kind. */
export const POLICY_TAGS = {
  perimeter: ['perimeter:'],
  zone: ['presence:'],
  quota: ['quota_spend:'],
  route: ['route:'],
  condition: ['condition_set:', 'condition_require_absent:', 'condition_require:'],
} as const;
export type PolicyKind = keyof typeof POLICY_TAGS;

/** The kind, binding prefix and policy name a tag names, or null for a plain access tag. */
export function policyOfTag(tag: string): { kind: PolicyKind; prefix: string; name: string } | null {
  const low = tag.trim().toLowerCase();
  for (const [kind, prefixes] of Object.entries(POLICY_TAGS) as [PolicyKind, readonly string[]][]) {
    for (const prefix of prefixes) {
      if (low.startsWith(prefix)) return { kind, prefix, name: tag.trim().slice(prefix.length).trim() };
    }
  }
  return null;
}
