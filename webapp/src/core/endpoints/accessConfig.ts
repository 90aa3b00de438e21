// Configuring access objects in the hardware API (docs_site/openapi-hw-v1.yaml, under /api/hw):
// the type definitions (slots and params), objects with their components, tags and bindings to
// device components, the behaviour, binding and time templates, and the production calendars.
// The lists the watching pages read (objects, types, bindings, devices) are in endpoints/hw.ts.
import { route } from '../api';
import type { AccessObject, AccessObjectComponent, List } from './hw';

export interface TypeSlot {
  key: string;
  componentType: 'reader' | 'relay' | 'contact' | string;
  role: string;
  required: boolean;
  direction: 'in' | 'out' | 'both' | 'none' | string;
  side?: string;
  requiredWhen?: { param: string; in: string[] | null };
}

export interface TypeParam {
  key: string;
  labelKey?: string;
  title?: string;
  type: 'int' | 'bool' | 'select' | string;
  group?: string;
  groupKey?: string;
  groupTitle?: string;
  unit?: string;
  default?: unknown;
  min?: number;
  max?: number;
  options?: { value: string; title?: string }[];
}

export interface TypeDefinition {
  schema?: string;
  type?: string;
  sides?: string[];
  sideLabelGroup?: string;
  slots?: TypeSlot[] | null;
  params?: TypeParam[];
  capabilities?: { modeModel?: string; features?: Record<string, boolean> };
}

export interface AccessObjectTypeFull {
  id: number;
  type: string;
  typeName: string;
  capabilities?: { modeModel?: string; features?: Record<string, boolean | undefined>; passageSides?: string; semantic?: string };
  components?: TypeDefinition | null;
}

export interface AccessObjectCreate {
  type: string;
  name?: string;
  uao?: string | null;
  enabled?: boolean | null;
  identificationMode?: string | null;
  denyUnderDuress?: boolean | null;
  props?: Record<string, unknown> | null;
}
export type AccessObjectUpdate = Omit<AccessObjectCreate, 'type'> & { allowIncomplete?: boolean };

export interface BindingChange {
  deviceId: number;
  componentType: string;
  componentDevNo: number;
  accessObjectId: number;
  componentAccObjNo: number;
  allowIncomplete?: boolean;
}

export interface DeviceComponent {
  deviceId: number;
  componentType: string;
  componentDevNo: number;
  props?: Record<string, unknown>;
}

export interface BehaviorTemplate {
  templateId: number;
  name: string;
  type: string;
  props: Record<string, unknown>;
  kind?: 'full' | 'partial';
}
export interface BindingTemplateRow {
  componentType: string;
  componentAccObjNo: number;
  required: boolean;
  deviceVendorCode?: number | null;
  deviceModel?: number | null;
  componentDevNo?: number | null;
}
export interface BindingTemplate {
  templateId: number;
  name: string;
  type: string;
  rows: BindingTemplateRow[];
}
export interface TimeProfiles {
  normal: string;
  short: string;
  extended: string;
}
export interface TimeTemplate {
  templateId: number;
  name: string;
  profiles: TimeProfiles;
  useProductionCalendar: boolean;
}

export type DayType = 'workday' | 'weekend' | 'holiday' | 'short';
/** Where a production calendar comes from, in the order the calendar page offers them. */
export const CALENDAR_PROVIDERS = ['generated', 'isdayoff', 'xmlcalendar'] as const;
/** How an access object identifies a person (empty: its type's default). */
export const IDENTIFICATION_MODES = ['card_only', 'card_escort', 'card_pin_escort', 'card_pin_verify', 'card_pin_optional'] as const;
export const DAY_TYPES: readonly DayType[] = ['workday', 'weekend', 'holiday', 'short'];
export interface ProductionCalendar {
  year: number;
  provider: 'isdayoff' | 'xmlcalendar' | 'generated' | string;
  loadedAt: string;
  sourceDays: Record<string, DayType>;
  days: Record<string, DayType>;
}

export interface BehaviorSlice {
  accessObjectTags?: { accessObjectId: number; tag: string }[] | null;
  accessObjectComponents?: AccessObjectComponent[] | null;
}

type Ok = { status?: string };

export const listTypes = route<List<AccessObjectTypeFull>>()('GET', 'hw', '/api/v1/access-object-types');
export const createObject = route<{ accessObjectId: number }, void, AccessObjectCreate>()('POST', 'hw', '/api/v1/access-objects');
export const updateObject = route<Ok, void, AccessObjectUpdate>()('PUT', 'hw', '/api/v1/access-objects/{accessObjectId}');
export const deleteObject = route<Ok>()('DELETE', 'hw', '/api/v1/access-objects/{accessObjectId}');
export const objectTags = route<List<{ accessObjectId: number; tag: string }>>()('GET', 'hw', '/api/v1/access-objects/{accessObjectId}/tags');
export const setObjectTags = route<Ok, void, { tags: string[] }>()('PUT', 'hw', '/api/v1/access-objects/{accessObjectId}/tags');
export const createBinding = route<Ok, void, BindingChange>()('POST', 'hw', '/api/v1/bindings');
export const deleteBinding = route<Ok, void, BindingChange>()('DELETE', 'hw', '/api/v1/bindings');
export const deviceComponents = route<List<DeviceComponent>>()('GET', 'hw', '/api/v1/devices/{deviceId}/components');
export const behaviorSlice = route<BehaviorSlice>()('GET', 'hw', '/api/v1/behavior/config');

export const listBehaviorTemplates = route<List<BehaviorTemplate>>()('GET', 'hw', '/api/v1/access-object-behavior-templates');
export const createBehaviorTemplate = route<BehaviorTemplate, void, Omit<BehaviorTemplate, 'templateId' | 'kind'>>()(
  'POST',
  'hw',
  '/api/v1/access-object-behavior-templates',
);
export const updateBehaviorTemplate = route<BehaviorTemplate, void, Omit<BehaviorTemplate, 'templateId' | 'kind'>>()(
  'PUT',
  'hw',
  '/api/v1/access-object-behavior-templates/{templateId}',
);
export const deleteBehaviorTemplate = route<Ok>()('DELETE', 'hw', '/api/v1/access-object-behavior-templates/{templateId}');

export const listBindingTemplates = route<List<BindingTemplate>>()('GET', 'hw', '/api/v1/access-object-binding-templates');
export const createBindingTemplate = route<BindingTemplate, void, Omit<BindingTemplate, 'templateId'>>()('POST', 'hw', '/api/v1/access-object-binding-templates');
export const deleteBindingTemplate = route<Ok>()('DELETE', 'hw', '/api/v1/access-object-binding-templates/{templateId}');

export const listTimeTemplates = route<List<TimeTemplate>>()('GET', 'hw', '/api/v1/access-object-time-templates');
export const createTimeTemplate = route<TimeTemplate, void, Omit<TimeTemplate, 'templateId'>>()('POST', 'hw', '/api/v1/access-object-time-templates');
export const updateTimeTemplate = route<TimeTemplate, void, Omit<TimeTemplate, 'templateId'>>()(
  'PUT',
  'hw',
  '/api/v1/access-object-time-templates/{templateId}',
);
export const deleteTimeTemplate = route<Ok>()('DELETE', 'hw', '/api/v1/access-object-time-templates/{templateId}');

export const listCalendars = route<List<ProductionCalendar>>()('GET', 'hw', '/api/v1/production-calendars');
export const putCalendar = route<ProductionCalendar, void, Omit<ProductionCalendar, 'year'>>()('PUT', 'hw', '/api/v1/production-calendars/{year}');
export const deleteCalendar = route<Ok>()('DELETE', 'hw', '/api/v1/production-calendars/{year}');
export const loadCalendar = route<ProductionCalendar, void, { provider: string; mode?: 'replace' | 'merge-unchanged' }>()(
  'POST',
  'hw',
  '/api/v1/production-calendars/{year}/load',
);

export type { AccessObject };
