// The application's field rules and choice lists against the API descriptions (docs_site/), which
// hold each rule once: a bound, a whole-number rule, a required member or a list of values the
// application checks or offers must be the one the description states. Where the application is
// stricter on purpose, the difference is listed below with its reason, and the test fails when it
// goes away as well as when a new one appears.
import { describe, expect, it } from 'vitest';
import * as cfg from '../src/core/endpoints/accessConfig';
import * as eq from '../src/core/endpoints/equipment';
import * as journal from '../src/core/endpoints/journal';
import * as mnt from '../src/core/endpoints/maintenance';
import * as ops from '../src/core/endpoints/operators';
import * as passes from '../src/core/endpoints/passes';
import * as persons from '../src/core/endpoints/persons';
import * as pf from '../src/core/endpoints/platform';
import * as sys from '../src/core/endpoints/system';
import type { Rule } from '../src/core/validate';
import { deref, description, pointer, type Yaml } from './openapiDoc';

type Obj = { [k: string]: Yaml };
const isObj = (v: Yaml | undefined): v is Obj => v !== null && typeof v === 'object' && !Array.isArray(v);

/**
 * Where a rule's member is described: the file, a JSON pointer to an object schema (a component
 * or a request body's schema) with the member's name, or to an operation with a parameter's name,
 * or to a schema that is itself the member (neither named).
 */
interface Where {
  file: string;
  at: string;
  member?: string;
  param?: string;
}
const opPointer = (path: string, method: string) => `#/paths/${path.replace(/~/g, '~0').replace(/\//g, '~1')}/${method}`;
const body = (file: string, path: string, method: string, member: string): Where => ({
  file,
  at: `${opPointer(path, method)}/requestBody/content/application~1json/schema`,
  member,
});
const param = (file: string, path: string, method: string, name: string): Where => ({ file, at: opPointer(path, method), param: name });
const schema = (file: string, name: string, member?: string): Where => ({ file, at: `#/components/schemas/${name}`, member });

/** The member's own schema and whether it is required. */
function described(w: Where): { s: Obj; required: boolean } {
  const doc = description(w.file);
  const at = deref(doc, pointer(doc, w.at));
  if (!isObj(at)) throw new Error(`${w.file} ${w.at}: not described`);
  if (w.param !== undefined) {
    // A parameter: its schema, and its own "required".
    const list = Array.isArray(at.parameters) ? at.parameters.map((x) => deref(doc, x)) : [];
    const p = list.find((x) => isObj(x) && x.name === w.param);
    const s = isObj(p) ? deref(doc, p.schema) : undefined;
    if (!isObj(p) || !isObj(s)) throw new Error(`${w.file} ${w.at}: no parameter ${w.param}`);
    return { s, required: p.required === true };
  }
  if (w.member === undefined) return { s: at, required: false };
  const props = at.properties;
  const s = isObj(props) ? deref(doc, props[w.member]) : undefined;
  if (!isObj(s)) throw new Error(`${w.file} ${w.at}: no member ${w.member}`);
  const req = Array.isArray(at.required) ? at.required : [];
  return { s, required: req.includes(w.member) };
}

/** What a rule and a member's schema say, side by side, as "aspect: application ≠ description". */
function differences(rule: Rule, w: Where): string[] {
  const { s, required } = described(w);
  const out: string[] = [];
  const same = (aspect: string, mine: unknown, theirs: unknown) => {
    if (JSON.stringify(mine) !== JSON.stringify(theirs)) out.push(`${aspect}: ${JSON.stringify(mine)} ≠ ${JSON.stringify(theirs)}`);
  };
  same('minimum', rule.min, s.minimum ?? undefined);
  same('maximum', rule.max, s.maximum ?? undefined);
  same('minLength', rule.minLength, s.minLength ?? undefined);
  same('maxLength', rule.maxLength, s.maxLength ?? undefined);
  if (rule.integer) same('type', 'integer', s.type);
  if (rule.oneOf) same('enum', [...rule.oneOf].sort(), Array.isArray(s.enum) ? [...s.enum].map(String).sort() : undefined);
  same('required', rule.required === true, required);
  return out;
}

/** Every field rule the application checks, with the member it stands for. */
const RULES: [string, Rule, Where][] = [
  ['address change osdpAddr', mnt.ADDRESS_RULE, schema('openapi-hw-v1.yaml', 'DeviceChangeAddress', 'osdpAddr')],
  ['scan addrStart', mnt.SCAN_RULES.addrStart, schema('openapi-hw-v1.yaml', 'DiscoverCommand', 'addrStart')],
  ['scan addrEnd', mnt.SCAN_RULES.addrEnd, schema('openapi-hw-v1.yaml', 'DiscoverCommand', 'addrEnd')],
  ['scan assignStart', mnt.SCAN_RULES.assignStart, schema('openapi-hw-v1.yaml', 'DiscoverCommand', 'assignStart')],
  ['device create osdpAddr', eq.DEVICE_RULES.osdpAddr, schema('openapi-hw-v1.yaml', 'DeviceCreate', 'osdpAddr')],
  ['device update osdpAddr', { ...eq.DEVICE_RULES.osdpAddr, required: false }, schema('openapi-hw-v1.yaml', 'DeviceUpdate', 'osdpAddr')],
  ['device create lineNo', eq.DEVICE_RULES.lineNo, schema('openapi-hw-v1.yaml', 'DeviceCreate', 'lineNo')],
  ['device create deviceId', eq.DEVICE_RULES.deviceId, schema('openapi-hw-v1.yaml', 'DeviceCreate', 'deviceId')],
  ['line lineNo', eq.LINE_RULES.lineNo, schema('openapi-hw-v1.yaml', 'LineCreate', 'lineNo')],
  ['line baudrate', eq.LINE_RULES.baudrate, schema('openapi-hw-v1.yaml', 'LineCreate', 'baudrate')],
  ['line readTimeoutMs', eq.LINE_RULES.readTimeoutMs, schema('openapi-hw-v1.yaml', 'LineCreate', 'readTimeoutMs')],
  ['line update readTimeoutMs', eq.LINE_RULES.readTimeoutMs, schema('openapi-hw-v1.yaml', 'LineUpdate', 'readTimeoutMs')],
  ['I/O map inputsMask', mnt.MASK_RULE, body('openapi-hw-v1.yaml', '/api/v1/devices/{deviceId}/dalv-io-map/write', 'post', 'inputsMask')],
  ['I/O map outputsMask', mnt.MASK_RULE, body('openapi-hw-v1.yaml', '/api/v1/devices/{deviceId}/dalv-io-map/write', 'post', 'outputsMask')],
  ['adapter tcpPort', mnt.ADOPT_RULES.tcpPort, body('openapi-hw-v1.yaml', '/api/v1/discover/lines/adopt-ip', 'post', 'tcpPort')],
  ['adapter baudRate', mnt.ADOPT_RULES.baudRate, body('openapi-hw-v1.yaml', '/api/v1/discover/lines/adopt-ip', 'post', 'baudRate')],
  ['events limit', journal.EVENTS_LIMIT, param('openapi-journal-v1.yaml', '/api/v1/journal/events', 'get', 'limit')],
  ['report name', journal.REPORT_RULES.name, schema('openapi-journal-v1.yaml', 'ReportInput', 'name')],
  ['report zone', journal.REPORT_RULES.zone, schema('openapi-journal-v1.yaml', 'ReportInput', 'zone')],
  ['report periodKind', journal.REPORT_RULES.periodKind, schema('openapi-journal-v1.yaml', 'ReportInput', 'periodKind')],
  ['report delimiter', journal.REPORT_RULES.delimiter, schema('openapi-journal-v1.yaml', 'ReportInput', 'delimiter')],
  ['session idle minutes', ops.SETTINGS_RULES.sessionIdleMinutes!, schema('openapi-auth-v1.yaml', 'SecuritySettings', 'sessionIdleMinutes')],
  ['PIN', persons.PIN_RULE, body('openapi-perm-v1.yaml', '/api/v1/persons/{personId}/auth-factors/pin', 'put', 'pin')],
  ['person kind', persons.PERSON_RULES.kind!, schema('openapi-perm-v1.yaml', 'PersonInput', 'kind')],
  ['backup keepLast', pf.BACKUP_RULES.keepLast, body('openapi-hw-v1.yaml', '/api/v1/backup/settings', 'put', 'keepLast')],
  ['backup backupDir', pf.BACKUP_RULES.backupDir, body('openapi-hw-v1.yaml', '/api/v1/backup/settings', 'put', 'backupDir')],
  ['backup startTime', pf.BACKUP_RULES.startTime, body('openapi-hw-v1.yaml', '/api/v1/backup/settings', 'put', 'startTime')],
  ['self-signed days', pf.TLS_RULES.days, body('openapi-hw-v1.yaml', '/api/v1/tls/self-signed', 'post', 'days')],
  ['self-signed secret days', pf.TLS_RULES.days, body('openapi-hw-v1.yaml', '/api/v1/tls/self-signed-secret', 'post', 'days')],
  ['secret name', pf.SECRET_RULES.name, schema('openapi-security-v1.yaml', 'SecretInput', 'name')],
  ...Object.entries(pf.THRESHOLD_RULES).map(([k, r]): [string, Rule, Where] => [`threshold ${k}`, r, schema('openapi-system-v1.yaml', 'Thresholds', k)]),
];

/**
 * Where the application differs from the description on purpose, and why. The back end takes what
 * the form refuses here (a blank, a value of 0 or below as the default, a value it fills in), so
 * the descriptions do not state the form's rule.
 */
const KNOWN: Record<string, string[]> = {
  // The form always sends the member; the API takes it out (the type's default) or as the stored one.
  'line baudrate': ['minimum: 0 ≠ undefined'],
  'device create lineNo': ['minimum: 1 ≠ undefined', 'required: true ≠ false'],
  'device create osdpAddr': ['required: true ≠ false'],
  'device create deviceId': ['minimum: 0 ≠ undefined'],
  'report periodKind': ['required: true ≠ false'],
  'person kind': ['required: true ≠ false'],
  'secret name': ['required: true ≠ false'],
  'backup keepLast': ['required: true ≠ false'],
  'backup backupDir': ['required: true ≠ false'],
  'backup startTime': ['required: true ≠ false'],
  // Zero or less stands for the default at the API; the form asks for a value in the range.
  'self-signed days': ['minimum: 0 ≠ undefined'],
  'self-signed secret days': ['minimum: 0 ≠ undefined'],
  'session idle minutes': ['required: true ≠ false'],
  // The form bounds a report's name; the back end takes any length (reported, not settled here).
  'report name': ['maxLength: 200 ≠ undefined'],
  ...Object.fromEntries(Object.keys(pf.THRESHOLD_RULES).map((k) => [`threshold ${k}`, ['minimum: 1 ≠ undefined', 'required: true ≠ false']])),
};

describe('field rules match the API descriptions', () => {
  it.each(RULES)('%s', (name, rule, w) => {
    expect(differences(rule, w)).toEqual(KNOWN[name] ?? []);
  });

  it('every listed difference names a rule', () => {
    const names = new Set(RULES.map(([n]) => n));
    expect(Object.keys(KNOWN).filter((k) => !names.has(k))).toEqual([]);
  });

  it('the bus-address ranges are 0..63 to change an address, 0..125 to scan, 0..126 for a device', () => {
    expect([mnt.ADDRESS_RULE.min, mnt.ADDRESS_RULE.max]).toEqual([0, 63]);
    expect([mnt.SCAN_RULES.addrStart.min, mnt.SCAN_RULES.addrEnd.max, mnt.SCAN_RULES.assignStart.max]).toEqual([0, 125, 125]);
    expect([eq.DEVICE_RULES.osdpAddr.min, eq.DEVICE_RULES.osdpAddr.max]).toEqual([0, 126]);
  });
});

/** Every list of values the application offers or writes, with the member whose enum it is. */
const ENUMS: [string, readonly (string | number)[], Where, 'all' | 'subset' | 'undescribed'][] = [
  ['line types', eq.LINE_TYPES, schema('openapi-hw-v1.yaml', 'LineType'), 'all'],
  ['line form types', eq.LINE_RULES.lineType.oneOf, schema('openapi-hw-v1.yaml', 'LineType'), 'all'],
  ['line modes', ['normal', 'reserved'] satisfies NonNullable<eq.LineBody['mode']>[], schema('openapi-hw-v1.yaml', 'LineCreate', 'mode'), 'all'],
  ['fix-baud modes', ['', 'start', 'cancel'] satisfies NonNullable<mnt.FixBaudBody['mode']>[], schema('openapi-hw-v1.yaml', 'FixBaudCommand', 'mode'), 'all'],
  ['identification modes', cfg.IDENTIFICATION_MODES, schema('openapi-hw-v1.yaml', 'IdentificationMode'), 'subset'],
  ['calendar providers', cfg.CALENDAR_PROVIDERS, schema('openapi-hw-v1.yaml', 'ProductionCalendarLoad', 'provider'), 'all'],
  ['journal domains', journal.DOMAINS, { file: 'openapi-journal-v1.yaml', at: '#/components/parameters/Domain/schema/items' }, 'all'],
  ['journal severities', journal.SEVERITIES, { file: 'openapi-journal-v1.yaml', at: '#/components/parameters/Severity/schema/items' }, 'all'],
  ['journal results', journal.RESULTS, { file: 'openapi-journal-v1.yaml', at: '#/components/parameters/Result/schema/items' }, 'all'],
  ['report periods', journal.PERIOD_KINDS, schema('openapi-journal-v1.yaml', 'ReportInput', 'periodKind'), 'all'],
  ['password policies', ops.PASSWORD_POLICIES, schema('openapi-auth-v1.yaml', 'SecuritySettings', 'passwordPolicy'), 'all'],
  ['card kinds', passes.CARD_KINDS, schema('openapi-perm-v1.yaml', 'IdentifierTemplateInput', 'cardKind'), 'all'],
  ['pass time modes', passes.TIME_MODES, schema('openapi-perm-v1.yaml', 'PassInput', 'timeMode'), 'all'],
  ['pass template time modes', passes.TIME_MODES, schema('openapi-perm-v1.yaml', 'PassTemplateInput', 'timeMode'), 'all'],
  ['pass list statuses', passes.UI_PASS_STATUSES, schema('openapi-perm-v1.yaml', 'UIPass', 'status'), 'all'],
  ['pass period rules', passes.PASS_PERIOD_RULES, schema('openapi-perm-v1.yaml', 'PassTemplateInput', 'periodRule'), 'all'],
  ['identifier period rules', passes.IDENTIFIER_PERIOD_RULES, schema('openapi-perm-v1.yaml', 'IdentifierTemplateInput', 'validityRule'), 'subset'],
  ['secret material types', pf.MATERIAL_TYPES, schema('openapi-security-v1.yaml', 'SecretInput', 'materialType'), 'all'],
  ['themes', pf.THEMES, schema('openapi-system-v1.yaml', 'UISettings', 'theme'), 'all'],
  ['backgrounds', pf.BACKGROUNDS, schema('openapi-system-v1.yaml', 'UISettings', 'background'), 'all'],
  ['timeline periods', sys.PERIODS, { file: 'openapi-system-v1.yaml', at: '#/components/parameters/Period/schema' }, 'all'],
  // Not described as a list: reported, not settled here.
  ['component types', eq.COMPONENT_TYPES, schema('openapi-hw-v1.yaml', 'DeviceComponent', 'componentType'), 'undescribed'],
  ['log levels', mnt.LOG_LEVELS, schema('openapi-hw-v1.yaml', 'LoggingCommand', 'level'), 'undescribed'],
];

/** The enum a place describes (a member's, or the schema's own where no member is named), if any. */
function enumAt(w: Where): string[] | undefined {
  const doc = description(w.file);
  const at = deref(doc, pointer(doc, w.at));
  const s = w.member ? (isObj(at) && isObj(at.properties) ? deref(doc, at.properties[w.member]) : undefined) : at;
  if (!isObj(s)) throw new Error(`${w.file} ${w.at} ${w.member ?? ''}: not described`);
  return Array.isArray(s.enum) ? s.enum.map(String) : undefined;
}

describe('choice lists match the API descriptions', () => {
  it.each(ENUMS)('%s', (_name, mine, w, how) => {
    const theirs = enumAt(w);
    const own = mine.map(String);
    expect(new Set(own).size).toBe(own.length);
    if (how === 'undescribed') expect(theirs).toBeUndefined();
    else if (how === 'all') expect([...own].sort()).toEqual([...(theirs ?? [])].sort());
    else for (const v of own) expect(theirs).toContain(v);
  });

  it('every threshold the form edits is described', () => {
    const doc = description('openapi-system-v1.yaml');
    const s = pointer(doc, '#/components/schemas/Thresholds');
    expect(Object.keys(isObj(s) && isObj(s.properties) ? s.properties : {}).sort()).toEqual(Object.keys(pf.THRESHOLD_RULES).sort());
  });
});
