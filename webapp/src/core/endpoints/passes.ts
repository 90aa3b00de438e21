// Passes in the permissions API (docs_site/openapi-perm-v1.yaml, under /api/perm): passes and
// requests, their links (identifiers, access objects with component scopes, tags with access
// classes, routes), the pass list of the web application, the tag options, pass and identifier
// templates and the lifecycle settings.
import { route } from '../api';

export type PassState = 'request' | 'active' | 'suspended' | 'revoked';
export const PASS_STATES: readonly PassState[] = ['request', 'active', 'suspended', 'revoked'];
export type TimeMode = 'normal' | 'short' | 'extended';
export const TIME_MODES: readonly TimeMode[] = ['normal', 'short', 'extended'];

export interface PassInput {
  personId?: number;
  state?: PassState;
  number?: string | null;
  validFrom?: string | null;
  validTo?: string | null;
  timeMode?: TimeMode;
  ignoreTime?: boolean;
  quota?: number | null;
  remainingUses?: number | null;
  escortHostPersonId?: number | null;
  props?: Record<string, unknown>;
}

export interface Pass extends PassInput {
  passId: number;
  personId: number;
  state: PassState;
  createdAt?: string;
  updatedAt?: string;
}

export interface PassCreate extends PassInput {
  templateId?: number;
  identifierIds?: number[];
}

export type IdentifierLink = { identifierId: number };
export type AccessObjectLink = { accessObjectId: number; components?: number[] };
export type TagLink = { tag: string; accessClasses?: Record<string, string> };
export type RouteLink = { route: string };

export interface UIPass {
  passId: number;
  noLabel?: string;
  start?: string;
  end?: string;
  startMs?: number;
  endMs?: number;
  tags?: string[];
  accessObjects?: string[];
  routes?: string[];
  accessTime?: string;
  personId: number;
  personName?: string;
  identCard?: string;
  identPin?: string;
  quota?: number;
  remainingUses?: number;
  status?: string;
  state?: string;
  requestComment?: string;
}

export type PeriodRule = 'today' | 'tomorrow' | 'week' | 'until_date' | 'unlimited' | '3m' | '6m' | '1y';
export const PASS_PERIOD_RULES: readonly PeriodRule[] = ['today', 'tomorrow', 'week', 'until_date'];
export const IDENTIFIER_PERIOD_RULES: readonly PeriodRule[] = ['unlimited', '3m', '6m', '1y', 'until_date'];
/** The kinds of a card. */
export const CARD_KINDS = ['regular', 'internal', 'control'] as const;
/** The statuses of the pass list, in the words the server answers them (the filter's order). */
export const UI_PASS_STATUSES = ['Активно', 'Ожидает', 'Приостановлено', 'Истекло', 'Заявка'] as const;

export interface PassTemplateInput {
  name: string;
  periodRule: PeriodRule;
  periodUntil?: string;
  timeMode?: TimeMode;
  ignoreTime?: boolean;
  quota?: number;
  tags?: string[];
  accessObjects?: AccessObjectLink[];
  limitedIssueAllowed?: boolean;
}
export interface PassTemplate extends PassTemplateInput {
  templateId: number;
}

export interface IdentifierTemplateInput {
  name: string;
  kind?: 'card';
  cardKind?: 'regular' | 'internal' | 'control';
  validityRule?: PeriodRule;
  validityUntil?: string;
}
export interface IdentifierTemplate extends IdentifierTemplateInput {
  templateId: number;
}

export interface LifecycleSettings {
  purgeExpiredPassesEnabled?: boolean;
  purgeExpiredPassesAfterDays?: number;
  purgeStalePersonsEnabled?: boolean;
  purgeStalePersonsAfterDays?: number;
}

type Ok = { status?: string };

export const listPasses = route<Pass[] | null, { personId?: number }>()('GET', 'perm', '/api/v1/passes');
export const createPass = route<Pass, void, PassCreate>()('POST', 'perm', '/api/v1/passes');
export const getPass = route<Pass>()('GET', 'perm', '/api/v1/passes/{passId}');
export const updatePass = route<Pass, void, PassInput>()('PUT', 'perm', '/api/v1/passes/{passId}');
export const deletePass = route<Ok>()('DELETE', 'perm', '/api/v1/passes/{passId}');

export const passIdentifiers = route<IdentifierLink[]>()('GET', 'perm', '/api/v1/passes/{passId}/identifiers');
export const setPassIdentifiers = route<Ok, void, IdentifierLink[]>()('PUT', 'perm', '/api/v1/passes/{passId}/identifiers');
export const passAccessObjects = route<AccessObjectLink[]>()('GET', 'perm', '/api/v1/passes/{passId}/access-objects');
export const setPassAccessObjects = route<Ok, void, AccessObjectLink[]>()('PUT', 'perm', '/api/v1/passes/{passId}/access-objects');
export const passTags = route<TagLink[]>()('GET', 'perm', '/api/v1/passes/{passId}/tags');
export const setPassTags = route<Ok, void, TagLink[]>()('PUT', 'perm', '/api/v1/passes/{passId}/tags');
export const passRoutes = route<RouteLink[]>()('GET', 'perm', '/api/v1/passes/{passId}/routes');
export const setPassRoutes = route<Ok, void, RouteLink[]>()('PUT', 'perm', '/api/v1/passes/{passId}/routes');

export const uiPasses = route<UIPass[]>()('GET', 'perm', '/api/v1/ui/passes');
export const tagOptions = route<{ recentTags?: string[]; allTags?: string[] | null }>()('GET', 'perm', '/api/v1/pass-tag-options');

export const listPassTemplates = route<PassTemplate[]>()('GET', 'perm', '/api/v1/pass-templates');
export const createPassTemplate = route<PassTemplate, void, PassTemplateInput>()('POST', 'perm', '/api/v1/pass-templates');
export const updatePassTemplate = route<PassTemplate, void, PassTemplateInput>()('PUT', 'perm', '/api/v1/pass-templates/{templateId}');
export const deletePassTemplate = route<Ok>()('DELETE', 'perm', '/api/v1/pass-templates/{templateId}');

export const listIdentifierTemplates = route<IdentifierTemplate[]>()('GET', 'perm', '/api/v1/identifier-templates');
export const createIdentifierTemplate = route<IdentifierTemplate, void, IdentifierTemplateInput>()('POST', 'perm', '/api/v1/identifier-templates');
export const updateIdentifierTemplate = route<IdentifierTemplate, void, IdentifierTemplateInput>()(
  'PUT',
  'perm',
  '/api/v1/identifier-templates/{templateId}',
);
export const deleteIdentifierTemplate = route<Ok>()('DELETE', 'perm', '/api/v1/identifier-templates/{templateId}');

export const getLifecycle = route<LifecycleSettings>()('GET', 'perm', '/api/v1/lifecycle-settings');
export const putLifecycle = route<LifecycleSettings, void, LifecycleSettings>()('PUT', 'perm', '/api/v1/lifecycle-settings');
