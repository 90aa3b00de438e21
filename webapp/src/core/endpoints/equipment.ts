// Installation of the equipment: lines and their ports, device records with their component slots,
// detected devices and pending revisions, the vendor catalogue, the equipment settings templates
// and the runtime inventory (docs_site/openapi-hw-v1.yaml, under /api/hw). The watching pages'
// reads (lines, devices, bindings) are in hw.ts; the records here carry every member the API
// gives.
import { route } from '../api';
import type { Rule } from '../validate';
import type { Binding, Device, Line, List } from './hw';

/**
 * The rights the installation pages ask for, as the API descriptions state them: equipment
 * records at the level of the method (read, add for POST, full for PUT and DELETE), the line
 * commands fix-baud and logging and the key-wiping reader operations at full, firmware in its own
 * area, backups, HTTPS and the supervisor's commands in theirs. One table, so a change of the
 * server's rules is one change here.
 */
export const RIGHTS = {
  read: 'equipment.devices.read',
  add: 'equipment.devices.add',
  full: 'equipment.devices.full',
  firmwareRead: 'equipment.firmware.read',
  firmwareAdd: 'equipment.firmware.add',
  firmwareFull: 'equipment.firmware.full',
  backupRead: 'equipment.backup.read',
  backupAdd: 'equipment.backup.add',
  backupFull: 'equipment.backup.full',
  tlsRead: 'equipment.tls.read',
  tlsFull: 'equipment.tls.full',
  secretsRead: 'security.secrets.read',
  secretsAdd: 'security.secrets.add',
  secretsFull: 'security.secrets.full',
  /** A restore also replaces the operator accounts. */
  operatorsFull: 'security.operators.full',
  bindingsRead: 'access.config.read',
} as const;

export const LINE_TYPES = ['USB', 'TCP', 'SSB_IP', 'GATEWAY'] as const;
export type LineType = (typeof LINE_TYPES)[number];
/** The baud rates an OSDP line runs at. */
export const BAUD_RATES = [9600, 19200, 38400, 57600, 115200, 230400] as const;

export interface LineRecord extends Line {
  lineAdapter?: string;
  lineAdapterSerial?: string;
  lineAdapterMac?: string;
  lineAdapterModel?: string;
  supportsBaudrate?: boolean;
  readTimeoutMs?: number;
}

export interface LineBody {
  lineNo?: number;
  port?: string;
  lineType?: string;
  baudrate?: number;
  enabled?: boolean;
  mode?: 'normal' | 'reserved';
  readTimeoutMs?: number;
  lineAdapter?: string;
}

/** The field rules of a line as the API states them. */
export const LINE_RULES = {
  lineNo: { required: true, integer: true, min: 1 },
  lineType: { required: true, oneOf: LINE_TYPES },
  baudrate: { integer: true, min: 0 },
  readTimeoutMs: { integer: true, min: 20, max: 4000 },
} satisfies Record<string, Rule>;

export interface DeviceRecord extends Device {
  pidVendorCode?: number;
  pidVersion?: number;
  serialNumber?: number;
  fwVersion?: number;
}

export interface DeviceBody {
  deviceId?: number;
  lineNo?: number;
  osdpAddr?: number;
  enabled?: boolean;
  state?: string;
  props?: Record<string, unknown> | null;
  capabilities?: Record<string, unknown> | null;
}

export const DEVICE_RULES = {
  deviceId: { integer: true, min: 0 },
  lineNo: { required: true, integer: true, min: 1 },
  osdpAddr: { required: true, integer: true, min: 0, max: 126 },
} satisfies Record<string, Rule>;

/** The secure-channel modes a device record takes (its props' `secureChannel.mode`). */
export const SECURE_MODES = ['plaintext', 'compatScbkd', 'initKeyset', 'enforcedScbk', 'enforcedAutoScbk'] as const;

export interface DeviceComponent {
  deviceId: number;
  componentType: string;
  componentDevNo: number;
  props?: Record<string, unknown>;
}

export const COMPONENT_TYPES = ['reader', 'relay', 'contact', 'led', 'buzzer'] as const;

export interface Passport {
  vendorCode?: number;
  model?: number;
  version?: number;
  serialNumber?: number;
  fwVersion?: number;
}

export interface DeviceRevision {
  deviceId: number;
  detectedAt: string;
  passport?: Passport;
  capabilities?: Record<string, unknown>;
}

/** The states of a device record with a detected revision waiting to be accepted. */
export const WITH_REVISION: ReadonlySet<string> = new Set(['revision', 'new']);

export interface RevisionApplyResult {
  status: 'ok' | 'preview';
  needsConfirm: boolean;
  appliedPassport: boolean;
  appliedCapabilities: boolean;
  removedBindings?: Binding[];
  removedDeviceComponents?: { componentType: string; componentDevNo: number }[];
}

export interface VendorModel {
  vendorCode: number;
  model: number;
  modelName: string;
}

export interface Vendor {
  vendorCode: number;
  vendorName: string;
  models?: VendorModel[];
}

export interface EquipmentTemplate {
  templateId: number;
  name: string;
  vendorCode: number;
  models: string[];
  settings: Record<string, unknown>;
  kind: 'full' | 'partial';
  schemaRef: string;
}

export interface EquipmentTemplateBody {
  name: string;
  models: string[];
  settings?: Record<string, unknown> | null;
}

export interface OsdpInstance {
  serviceId: string;
  lineNo: number;
  mateLineNo?: number;
  lineType: string;
  port: string;
  mode: string;
  specHash: string;
}

export interface Inventory {
  controllerSerial: string;
  osdpInstances: OsdpInstance[] | null;
}

type Ok = { status: string };

export const getIdentity = route<{ controllerSerial: string }>()('GET', 'hw', '/api/v1/runtime/identity');
export const getInventory = route<Inventory>()('GET', 'hw', '/api/v1/runtime/inventory');
export const listPorts = route<string[] | null>()('GET', 'hw', '/api/v1/ports');
export const listLineRecords = route<List<LineRecord>>()('GET', 'hw', '/api/v1/lines');
export const createLine = route<Ok, void, LineBody>()('POST', 'hw', '/api/v1/lines');
export const updateLine = route<Ok, void, LineBody>()('PUT', 'hw', '/api/v1/lines/{controllerSerial}/{lineNo}');
export const deleteLine = route<Ok>()('DELETE', 'hw', '/api/v1/lines/{controllerSerial}/{lineNo}');

export const listDeviceRecords = route<List<DeviceRecord>, { lineNo?: number }>()('GET', 'hw', '/api/v1/devices');
export const getDevice = route<DeviceRecord>()('GET', 'hw', '/api/v1/devices/{deviceId}');
export const createDevice = route<{ deviceId: number; status: string }, void, DeviceBody>()('POST', 'hw', '/api/v1/devices');
export const updateDevice = route<Ok, void, DeviceBody>()('PUT', 'hw', '/api/v1/devices/{deviceId}');
export const deleteDevice = route<Ok>()('DELETE', 'hw', '/api/v1/devices/{deviceId}');
export const listComponents = route<List<DeviceComponent>>()('GET', 'hw', '/api/v1/devices/{deviceId}/components');
export const createComponent = route<Ok, void, { componentType: string; componentDevNo: number }>()('POST', 'hw', '/api/v1/devices/{deviceId}/components');
export const acceptDevice = route<Ok>()('POST', 'hw', '/api/v1/devices/{deviceId}/accept');
export const resetDevice = route<Ok>()('DELETE', 'hw', '/api/v1/devices/{deviceId}/reset');

export const getRevision = route<DeviceRevision>()('GET', 'hw', '/api/v1/device-revision/{deviceId}');
export const dropRevision = route<Ok>()('DELETE', 'hw', '/api/v1/device-revision/{deviceId}');
export const applyRevision = route<RevisionApplyResult, void, { confirm: boolean }>()('POST', 'hw', '/api/v1/device-revision/{deviceId}/apply');
export const applyRevisionPassport = route<Ok>()('POST', 'hw', '/api/v1/device-revision/{deviceId}/apply/passport');
export const applyRevisionCapabilities = route<Ok>()('POST', 'hw', '/api/v1/device-revision/{deviceId}/apply/capabilities');

export const listVendors = route<List<Vendor>>()('GET', 'hw', '/api/v1/vendors');
export const listTemplates = route<List<EquipmentTemplate>>()('GET', 'hw', '/api/v1/equipment-settings-templates');
export const createTemplate = route<EquipmentTemplate, void, EquipmentTemplateBody>()('POST', 'hw', '/api/v1/equipment-settings-templates');
export const updateTemplate = route<EquipmentTemplate, void, EquipmentTemplateBody>()('PUT', 'hw', '/api/v1/equipment-settings-templates/{templateId}');
export const deleteTemplate = route<Ok>()('DELETE', 'hw', '/api/v1/equipment-settings-templates/{templateId}');

/** A device's make for the operator: the catalogue's names, else the vendor code and model number. */
export function makeOf(d: Pick<DeviceRecord, 'vendorName' | 'modelName' | 'pidVendorCode' | 'pidModel'>, modelOf: (vendor: string, model: number | string) => string): string {
  const names = [d.vendorName, d.modelName].filter((x) => x && x.trim()).join(' ');
  if (names) return names;
  if (d.pidVendorCode !== undefined) return modelOf(vendorHex(d.pidVendorCode), d.pidModel ?? '?');
  return '';
}

/** What the APIs show in place of a key that is set. */
export const MASK = '********';

/**
 * The names of the key members of device props and templates: the page says whether each is set,
 * never what it holds (the server already masks them; this is the second line).
 */
const KEY_MEMBERS = new Set(['confirmedscbk', 'pendingscbk', 'encryptionkey', 'keyhex', 'scbk', 'key']);

export function isKeyMember(name: string): boolean {
  return KEY_MEMBERS.has(name.toLowerCase());
}

/** A copy of `v` in which every key member reads "set" or "not set" (`setText`, `unsetText`). */
export function maskKeys(v: unknown, setText: string, unsetText: string): unknown {
  if (Array.isArray(v)) return v.map((x) => maskKeys(x, setText, unsetText));
  if (!v || typeof v !== 'object') return v;
  const out: Record<string, unknown> = {};
  for (const [k, x] of Object.entries(v as Record<string, unknown>)) {
    if (isKeyMember(k)) out[k] = x === null || x === undefined || x === '' ? unsetText : setText;
    else out[k] = maskKeys(x, setText, unsetText);
  }
  return out;
}

/** The device's firmware version as the passport gives it (bits 16–23, 8–15, 0–7). */
export function fwVersionText(v: number | undefined): string {
  if (v === undefined || v === null) return '';
  return `${(v >> 16) & 0xff}.${(v >> 8) & 0xff}.${v & 0xff}`;
}

/** A vendor code as the firmware names write it (six hex digits). */
export function vendorHex(code: number | undefined): string {
  if (code === undefined) return '';
  return code.toString(16).toUpperCase().padStart(6, '0');
}
