// Line maintenance and adapter discovery (docs_site/openapi-hw-v1.yaml, under /api/hw): the bus
// scan, the baud repair and the exchange logging of a line's OSDP instance, a device's address
// change, the firmware store and firmware writes, the reader operations of the DALV family, and
// the scan, check and adoption of serial-to-Ethernet adapters.
//
// The line commands answer at once (202); their progress and outcome come as the OSDP service's
// instance events on the combined stream ("discover_*", "fix_baud_*", "logging_*"), a firmware
// write's as device events ("firmware_write_progress", "firmware_write_result"). The address
// change, the reader operations and the adapter commands answer their outcome.
import { route } from '../api';
import type { Rule } from '../validate';
import type { DeviceRecord } from './equipment';

type Started = { status: string };

export interface DiscoverBody {
  mode: 'free_scan' | 'dalv' | 'cancel';
  addrStart?: number;
  addrEnd?: number;
  assignStart?: number;
  probeBaudrates?: number[];
  engageNow?: boolean;
}

export const SCAN_RULES = {
  addrStart: { integer: true, min: 0, max: 125 },
  addrEnd: { integer: true, min: 0, max: 125 },
  assignStart: { integer: true, min: 0, max: 125 },
} satisfies Record<string, Rule>;

/** The baud rates a scan tries when none are named, in the service's order. */
export const DEFAULT_PROBES = [9600, 115200, 19200, 38400, 57600];

export interface FixBaudBody {
  instanceLineNo: number;
  probeBaudrates?: number[] | null;
  mode?: '' | 'start' | 'cancel';
}

export interface LoggingBody {
  instanceLineNo: number;
  level?: string | null;
  mqttEnabled?: boolean | null;
  fileEnabled?: boolean | null;
}

/** The OSDP service's log levels, syslog 0 to 7, as it names them. */
export const LOG_LEVELS = ['EMERG', 'ALERT', 'CRIT', 'ERROR', 'WARN', 'NOTICE', 'INFO', 'DEBUG'] as const;

export interface AddressChanged {
  device: DeviceRecord;
  deviceId: number;
  lineNo: number;
  newAddress: number;
  oldAddress: number;
  status: 'ok';
}

export const ADDRESS_RULE: Rule = { required: true, integer: true, min: 0, max: 63 };

export const discoverLine = route<Started, void, DiscoverBody>()('POST', 'hw', '/api/v1/lines/{controllerSerial}/{lineNo}/discover');
export const fixBaud = route<Started, void, FixBaudBody>()('POST', 'hw', '/api/v1/lines/{controllerSerial}/{lineNo}/fix-baud');
export const setLogging = route<Started, void, LoggingBody>()('POST', 'hw', '/api/v1/lines/{controllerSerial}/{lineNo}/logging');
export const changeAddress = route<AddressChanged, void, { lineNo: number; osdpAddr: number }>()('POST', 'hw', '/api/v1/devices/{deviceId}/change-address');

export interface FirmwareEntry {
  name: string;
  vendorCode?: number;
  vendorCodeHex?: string;
  model?: number;
  deviceVersion?: number;
  fwVersion?: string;
  vendorName?: string;
  modelName?: string;
  size?: number;
  mtime?: string;
  sha256?: string;
}

export interface FirmwareUploaded {
  evicted?: string[] | null;
  item: FirmwareEntry;
  status: 'ok';
}

export interface FirmwareWriteAccepted {
  deviceId: number;
  firmware?: FirmwareEntry;
  status: 'accepted';
  traceId: string;
}

/** The firmware file names the store takes: VENDORHEX_model_deviceVersion_fwM.m.b.bin. */
export const FIRMWARE_NAME = /^[0-9A-Fa-f]{1,8}_\d+_\d+_fw\d+\.\d+\.\d+\.bin$/;
/** The store's size limit. */
export const FIRMWARE_MAX_BYTES = 64 * 1024 * 1024;

/**
 * The image the server will write into a device, by its rule: of the device's vendor and model,
 * the one of its device version, else the first of them.
 */
export function fitting(items: readonly FirmwareEntry[], d: Pick<DeviceRecord, 'pidVendorCode' | 'pidModel' | 'pidVersion'> | undefined): FirmwareEntry | undefined {
  if (!d || d.pidVendorCode === undefined || d.pidModel === undefined) return undefined;
  const same = items.filter((x) => x.vendorCode === d.pidVendorCode && x.model === d.pidModel);
  return same.find((x) => d.pidVersion !== undefined && x.deviceVersion === d.pidVersion) ?? same[0];
}

export const listFirmware = route<{ items: FirmwareEntry[] }>()('GET', 'hw', '/api/v1/firmware');
/** The upload itself goes through `upload()` (core/upload.ts) for its progress. */
export const uploadFirmware = route<FirmwareUploaded, { name?: string }>()('POST', 'hw', '/api/v1/firmware');
export const deleteFirmware = route<Started>()('DELETE', 'hw', '/api/v1/firmware/{name}');
export const firmwareContent = route<Blob>()('GET', 'hw', '/api/v1/firmware/{name}/content');
export const writeFirmware = route<FirmwareWriteAccepted, void, { deviceId: number; fileId?: number | null }>()('POST', 'hw', '/api/v1/firmware-write');
export const cancelFirmware = route<{ deviceId: number; status: string; traceId?: string }, void, { deviceId: number }>()('POST', 'hw', '/api/v1/firmware-cancel');

export interface DalvResult {
  cmdType?: string;
  data?: Record<string, unknown> | null;
  deviceId?: number;
  status?: 'ok';
}

export const readReaderSettings = route<DalvResult>()('POST', 'hw', '/api/v1/devices/{deviceId}/dalv-juv/read-settings');
export const applyReaderSettings = route<DalvResult, void, { settings: Record<string, unknown> }>()('POST', 'hw', '/api/v1/devices/{deviceId}/dalv-juv/apply-settings');
export const readIoMap = route<DalvResult>()('POST', 'hw', '/api/v1/devices/{deviceId}/dalv-io-map/read');
export const writeIoMap = route<DalvResult, void, { inputsMask: number; outputsMask: number }>()('POST', 'hw', '/api/v1/devices/{deviceId}/dalv-io-map/write');

export const MASK_RULE: Rule = { required: true, integer: true, min: 0, max: 65535 };

/** The vendor code of the DALV reader family, whose readers have settings and an I/O map. */
export const DALV_VENDOR = 0xa14c0d;

// ---- Adapter discovery -------------------------------------------------------------------------

export interface Network {
  network?: string;
  broadcast?: string;
  localIps?: string[];
  interfaceNames?: string[];
}

/** An adapter as the discovery service reports it; members vary with the step. */
export interface Candidate {
  ip?: string;
  mac?: string;
  serialNumber?: string;
  model?: string;
  mask?: string;
  gateway?: string;
  mode?: string;
  tcpPort?: number;
  baudRate?: number;
  reachable?: boolean;
  [more: string]: unknown;
}

export interface DiscoverResult {
  requestId?: string;
  cmdType?: string;
  adapter?: string;
  status?: string;
  phase?: string;
  candidates?: Candidate[];
  candidate?: Candidate;
  items?: Record<string, unknown>[];
  message?: string;
  error?: string;
  [more: string]: unknown;
}

export interface AdoptItem {
  targetMac?: string;
  currentIp?: string;
  mode?: string;
  staticIp?: string;
  mask?: string;
  gateway?: string;
  baudRate?: number;
  tcpPort?: number;
}

export interface AdoptBody extends AdoptItem {
  networkInterface?: string;
  broadcast?: string;
}

const IPV4 = /^(25[0-5]|2[0-4]\d|1?\d?\d)(\.(25[0-5]|2[0-4]\d|1?\d?\d)){3}$/;
export const ADOPT_RULES = {
  staticIp: { pattern: IPV4, patternText: 'adapters.ipPattern' },
  mask: { pattern: IPV4, patternText: 'adapters.ipPattern' },
  gateway: { pattern: IPV4, patternText: 'adapters.ipPattern' },
  tcpPort: { integer: true, min: 0, max: 65535 },
  baudRate: { integer: true, min: 0 },
} satisfies Record<string, Rule>;

export const listNetworks = route<{ networks?: Network[] }>()('GET', 'hw', '/api/v1/discover/networks');
export const scanAdapters = route<DiscoverResult, void, { timeoutMs?: number; networkInterface?: string; params?: Record<string, unknown> }>()(
  'POST',
  'hw',
  '/api/v1/discover/lines',
);
export const checkAdapter = route<DiscoverResult, void, { targetMac?: string; currentIp?: string; staticIp?: string; networkInterface?: string }>()(
  'POST',
  'hw',
  '/api/v1/discover/lines/check-ip',
);
export const adoptAdapter = route<DiscoverResult, void, AdoptBody>()('POST', 'hw', '/api/v1/discover/lines/adopt-ip');
export const adoptAdapters = route<DiscoverResult, void, { networkInterface?: string; broadcast?: string; items: AdoptItem[] }>()(
  'POST',
  'hw',
  '/api/v1/discover/lines/adopt-batch',
);
