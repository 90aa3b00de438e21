// Persons and what belongs to them in the permissions API (docs_site/openapi-perm-v1.yaml, under
// /api/perm): the persons, their identifiers (cards; a PIN is set and never read back), the PIN
// factor, presence-zone memberships, custom fields with their definitions, field templates and
// saved searches, the search by fields, the bulk import and its saved settings.
import { route } from '../api';
import type { Rule, Rules } from '../validate';

export type PersonState = 'active' | 'suspended' | 'archived';
export const PERSON_STATES: readonly PersonState[] = ['active', 'suspended', 'archived'];

export interface Person {
  personId: number;
  state: PersonState;
  displayName?: string;
  kind?: string;
  personFieldTemplateId?: number;
  requiresEscort?: boolean;
  canEscort?: boolean;
  props?: Record<string, unknown>;
  createdAt?: string;
  updatedAt?: string;
}

export interface PersonInput {
  state?: PersonState;
  displayName?: string;
  kind?: string;
  requiresEscort?: boolean;
  canEscort?: boolean;
}

export type IdentifierState = 'active' | 'lost' | 'blocked' | 'detached' | 'withdrawn';
export const IDENTIFIER_STATES: readonly IdentifierState[] = ['active', 'lost', 'blocked', 'detached', 'withdrawn'];

export interface Identifier {
  identifierId: number;
  personId?: number;
  state: IdentifierState;
  type: string;
  /** Left out for a PIN. */
  code?: string;
  format?: string;
  kind?: string;
  verificationFlags?: string[];
  validFrom?: string;
  validTo?: string;
  props?: Record<string, unknown>;
  createdAt?: string;
  updatedAt?: string;
}

export interface IdentifierInput {
  personId?: number | null;
  state?: IdentifierState;
  type?: string;
  code?: string;
  format?: string | null;
  kind?: string;
  validFrom?: string | null;
  validTo?: string | null;
}

export interface PinStatus {
  personId: number;
  factorType?: 'pin';
  hasPin: boolean;
  status?: string;
  updatedAt?: string;
}

export type ZoneLink = { zone: string };

export interface FieldDefinition {
  fieldDefinitionId: number;
  name: string;
  dataType: 'string' | 'integer' | 'boolean' | 'enum';
  category?: string;
  required?: boolean;
  unique?: boolean;
  enumOptions?: string[];
  createdAt?: string;
  updatedAt?: string;
}
export type FieldDefinitionInput = Omit<FieldDefinition, 'fieldDefinitionId' | 'createdAt' | 'updatedAt'>;

export interface TemplateField {
  fieldDefinitionId: number;
  position?: number;
  name: string;
  dataType: FieldDefinition['dataType'];
  category?: string;
  required?: boolean;
  unique?: boolean;
  enumOptions?: string[];
}

export interface FieldTemplate {
  templateId: number;
  name: string;
  description?: string;
  fields?: TemplateField[];
  createdAt?: string;
  updatedAt?: string;
}
export interface FieldTemplateInput {
  name: string;
  description?: string;
  fieldDefinitionIds: number[];
}

export interface FieldValue {
  valueId: number;
  fieldDefinitionId?: number;
  fieldName: string;
  value: string;
  editable?: boolean;
  dataType?: string;
  category?: string;
  required?: boolean;
  unique?: boolean;
  position?: number;
}

export interface CustomFields {
  personId: number;
  templateId?: number;
  template?: FieldTemplate;
  values?: FieldValue[];
}

export interface FieldIssue {
  fieldDefinitionId: number;
  code: 'invalid_value' | 'required' | 'not_unique' | string;
  message: string;
}

export interface SearchCondition {
  fieldDefinitionId: number;
  value: string;
}
export interface SearchTemplate {
  searchTemplateId: number;
  name: string;
  conditions: SearchCondition[];
}

export interface ImportRow {
  displayName: string;
  cards?: string[];
  fields?: Record<string, string>;
}
export interface ImportColumn {
  name: string;
  dataType?: string;
  unique?: boolean;
  enumOptions?: string[];
}
export interface ImportOptions {
  personFieldTemplateId?: number;
  identifierTemplateId?: number;
  externalIdField?: string;
  fieldDefinitions?: ImportColumn[];
  cardFormat?: '' | 'auto' | 'dec' | 'hex';
  allowEnumExtension?: boolean;
  matchByCard?: boolean;
}
export interface ImportRowResult {
  index: number;
  status: 'created' | 'updated' | 'error';
  personId?: number;
  cardsAdded?: number;
  message?: string;
}
export interface ImportResult {
  created: number;
  updated: number;
  skipped: number;
  errors: number;
  identifiersCreated: number;
  fieldsCreated: number;
  rows: ImportRowResult[];
}
export interface ImportTemplate<S = Record<string, unknown>> {
  templateId: number;
  name: string;
  settings?: S;
}

type Ok = { status?: string };

export const listPersons = route<Person[] | null>()('GET', 'perm', '/api/v1/persons');
export const createPerson = route<Person, void, PersonInput>()('POST', 'perm', '/api/v1/persons');
export const getPerson = route<Person>()('GET', 'perm', '/api/v1/persons/{personId}');
export const updatePerson = route<Person, void, PersonInput>()('PUT', 'perm', '/api/v1/persons/{personId}');
export const deletePerson = route<Ok>()('DELETE', 'perm', '/api/v1/persons/{personId}');

export const listIdentifiers = route<Identifier[] | null, { personId?: number }>()('GET', 'perm', '/api/v1/identifiers');
export const createIdentifier = route<Identifier, void, IdentifierInput>()('POST', 'perm', '/api/v1/identifiers');
export const getIdentifier = route<Identifier>()('GET', 'perm', '/api/v1/identifiers/{identifierId}');
export const updateIdentifier = route<Identifier, void, IdentifierInput>()('PUT', 'perm', '/api/v1/identifiers/{identifierId}');
export const deleteIdentifier = route<Ok>()('DELETE', 'perm', '/api/v1/identifiers/{identifierId}');
export const reissueIdentifier = route<Identifier, void, { code: string }>()('POST', 'perm', '/api/v1/identifiers/{identifierId}/reissue');

export const getPin = route<PinStatus>()('GET', 'perm', '/api/v1/persons/{personId}/auth-factors/pin');
export const setPin = route<PinStatus, void, { pin: string }>()('PUT', 'perm', '/api/v1/persons/{personId}/auth-factors/pin');
export const deletePin = route<PinStatus>()('DELETE', 'perm', '/api/v1/persons/{personId}/auth-factors/pin');

export const personZones = route<ZoneLink[]>()('GET', 'perm', '/api/v1/persons/{personId}/presence-zones');
export const setPersonZones = route<Ok, void, ZoneLink[]>()('PUT', 'perm', '/api/v1/persons/{personId}/presence-zones');

export const getCustomFields = route<CustomFields>()('GET', 'perm', '/api/v1/persons/{personId}/custom-fields');
export const putCustomFields = route<CustomFields, void, { templateId: number | null; values: SearchCondition[] }>()(
  'PUT',
  'perm',
  '/api/v1/persons/{personId}/custom-fields',
);
export const dropOutOfTemplate = route<CustomFields>()('DELETE', 'perm', '/api/v1/persons/{personId}/custom-fields/out-of-template');

export const listFieldDefinitions = route<FieldDefinition[]>()('GET', 'perm', '/api/v1/person-field-definitions');
export const createFieldDefinition = route<FieldDefinition, void, FieldDefinitionInput>()('POST', 'perm', '/api/v1/person-field-definitions');
export const updateFieldDefinition = route<FieldDefinition, void, FieldDefinitionInput>()(
  'PUT',
  'perm',
  '/api/v1/person-field-definitions/{fieldDefinitionId}',
);
export const deleteFieldDefinition = route<Ok>()('DELETE', 'perm', '/api/v1/person-field-definitions/{fieldDefinitionId}');

export const listFieldTemplates = route<FieldTemplate[]>()('GET', 'perm', '/api/v1/person-field-templates');
export const createFieldTemplate = route<FieldTemplate, void, FieldTemplateInput>()('POST', 'perm', '/api/v1/person-field-templates');
export const updateFieldTemplate = route<FieldTemplate, void, FieldTemplateInput>()('PUT', 'perm', '/api/v1/person-field-templates/{templateId}');
export const deleteFieldTemplate = route<Ok>()('DELETE', 'perm', '/api/v1/person-field-templates/{templateId}');

export const searchByFields = route<{ personIds: number[] }, void, { conditions: SearchCondition[] }>()('POST', 'perm', '/api/v1/person-field-search');
export const listSearchTemplates = route<SearchTemplate[]>()('GET', 'perm', '/api/v1/person-field-search-templates');
export const createSearchTemplate = route<SearchTemplate, void, { name: string; conditions: SearchCondition[] }>()(
  'POST',
  'perm',
  '/api/v1/person-field-search-templates',
);
export const deleteSearchTemplate = route<Ok>()('DELETE', 'perm', '/api/v1/person-field-search-templates/{searchTemplateId}');

export const importPersons = route<ImportResult, void, { rows: ImportRow[]; options?: ImportOptions }>()('POST', 'perm', '/api/v1/persons/import');
export const listImportTemplates = route<ImportTemplate[]>()('GET', 'perm', '/api/v1/person-import-templates');
export const createImportTemplate = route<ImportTemplate, void, { name: string; settings: Record<string, unknown> }>()(
  'POST',
  'perm',
  '/api/v1/person-import-templates',
);
export const updateImportTemplate = route<ImportTemplate, void, { name: string; settings: Record<string, unknown> }>()(
  'PUT',
  'perm',
  '/api/v1/person-import-templates/{templateId}',
);
export const deleteImportTemplate = route<Ok>()('DELETE', 'perm', '/api/v1/person-import-templates/{templateId}');

/** A person's name as the operator reads it (the server labels a nameless one "персона N"). */
export function personName(p: Pick<Person, 'personId' | 'displayName'> | undefined, id?: number): string {
  const name = p?.displayName?.trim();
  return name || `персона ${p?.personId ?? id ?? 0}`;
}

/** The PIN body's rule as the API states it: 4 to 12 digits. */
export const PIN_RULE: Rule = { required: true, pattern: /^\d{4,12}$/, patternText: 'pin.pattern' };

/** A person's kind is free text, never blank ("kind is required"). */
export const PERSON_RULES: Rules<{ displayName: string; kind: string }> = {
  kind: { required: true },
};
