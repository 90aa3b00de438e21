// The operator modes of access objects: sessions of the access runtime, set and cleared through
// the permissions API (docs_site/openapi-perm-v1.yaml, under /api/perm); every change of one of
// the four modes is journaled by the server.
import { route } from '../api';

export const OPERATOR_MODES = ['door_blocked', 'door_hold_open', 'cabinet_blocked', 'cabinet_hold_open'] as const;
export type OperatorMode = (typeof OPERATOR_MODES)[number];

export interface AOSession {
  accessObjectId?: number;
  controllerSerial?: string;
  sessionType: string;
  importance?: 'info' | 'warning' | 'alarm' | 'normal';
  actorType?: string;
  startedAtMs?: number;
  personLabel?: string;
  updatedAt?: string;
}

export const listAoSessions = route<{ controllerSerial?: string; items: AOSession[] }>()('GET', 'perm', '/api/v1/behavior/ao-sessions');
export const putAoSession = route<AOSession, void, AOSession>()('PUT', 'perm', '/api/v1/behavior/ao-sessions/{accessObjectId}');
export const deleteAoSession = route<{ ok: boolean }, { sessionType: string }>()('DELETE', 'perm', '/api/v1/behavior/ao-sessions/{accessObjectId}');

export interface PersonSummary {
  personId: number;
  displayName?: string;
}
export interface PresenceZone {
  name: string;
  label?: string;
}

/** Every person (iam.persons read); the journal's person filter picks from them. */
export const listPersons = route<PersonSummary[] | null>()('GET', 'perm', '/api/v1/persons');
/** Every presence zone (iam.passes read); the presence reports pick from them. */
export const listPresenceZones = route<PresenceZone[] | null>()('GET', 'perm', '/api/v1/presence-zones');
