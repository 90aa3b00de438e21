// The hardware configuration the watching pages read: lines, devices, access objects, their types
// and bindings, and the device commands an operator may send (docs_site/openapi-hw-v1.yaml, under
// /api/hw).
import { route } from '../api';
import { t } from '../i18n';

export interface Line {
  controllerSerial: string;
  lineNo: number;
  port: string;
  lineType?: string;
  enabled: boolean;
  mode: 'normal' | 'reserved';
  baudrate?: number;
  props?: Record<string, unknown>;
}

export interface Device {
  deviceId: number;
  controllerSerial: string;
  lineNo: number;
  osdpAddr: number;
  enabled: boolean;
  vendorName?: string;
  modelName?: string;
  pidModel?: number;
  state?: string;
  props?: Record<string, unknown>;
  capabilities?: Record<string, unknown>;
}

export interface AccessObject {
  accessObjectId: number;
  controllerSerial: string;
  type: string;
  name: string;
  uao?: string;
  enabled: boolean;
  status: string;
  directionMode?: string;
  identificationMode: string;
  props?: Record<string, unknown>;
}

export interface AccessObjectType {
  id: number;
  type: string;
  typeName: string;
  capabilities?: {
    semantic?: string;
    passageSides?: string;
    modeModel?: 'door' | 'turnstile' | 'barrier' | 'cabinet' | 'static';
    features?: { operatorSessions?: boolean; [k: string]: boolean | undefined };
  };
}

export interface Binding {
  deviceId: number;
  componentType: string;
  componentDevNo: number;
  accessObjectId: number;
  componentAccObjNo: number;
}

export interface AccessObjectComponent {
  accessObjectId: number;
  componentType: string;
  componentAccObjNo: number;
  props?: { role?: string; [k: string]: unknown };
}

export interface DeviceCommand {
  componentType: 'relay' | 'buzzer' | 'led';
  componentDevNo?: number;
  cmdType: 'set_output' | 'beep' | 'blink';
  params?: Record<string, unknown> | null;
  traceId?: string;
}

/** The lists answer `null` when empty. */
export type List<T> = T[] | null;

export const listLines = route<List<Line>>()('GET', 'hw', '/api/v1/lines');
export const listDevices = route<List<Device>, { lineNo?: number }>()('GET', 'hw', '/api/v1/devices');
export const listAccessObjects = route<List<AccessObject>>()('GET', 'hw', '/api/v1/access-objects');
export const getAccessObject = route<AccessObject>()('GET', 'hw', '/api/v1/access-objects/{accessObjectId}');
export const listAccessObjectComponents = route<List<AccessObjectComponent>>()('GET', 'hw', '/api/v1/access-objects/{accessObjectId}/components');
export const listAccessObjectTypes = route<List<AccessObjectType>>()('GET', 'hw', '/api/v1/access-object-types');
export const listBindings = route<List<Binding>>()('GET', 'hw', '/api/v1/bindings');
export const sendDeviceCommand = route<{ status?: string }, void, DeviceCommand>()('POST', 'hw', '/api/v1/devices/{deviceId}/cmd');

/** What the operator calls a device: its vendor and model, else its number, with line and address. */
export function deviceLabel(d: Pick<Device, 'deviceId' | 'vendorName' | 'modelName' | 'lineNo' | 'osdpAddr'> | undefined, id?: number): string {
  if (!d) return t('hw.deviceNo', { id: id ?? 0 });
  const name = [d.vendorName, d.modelName].filter((x) => x && x.trim()).join(' ') || t('hw.deviceNo', { id: d.deviceId });
  return t('hw.deviceAt', { name, line: d.lineNo, addr: d.osdpAddr });
}

export function lineLabel(lineNo: number): string {
  return t('hw.lineNo', { n: lineNo });
}
