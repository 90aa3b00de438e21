// System status: attention, timelines, expiring passes, denials
// (docs_site/openapi-system-v1.yaml, under /api/system). Open to every signed-in operator.
import { route } from '../api';

export type Severity = 'ok' | 'amber' | 'red' | 'gray';

export interface ActionLink {
  tool?: 'maintenance' | 'journals' | 'accessObjects' | 'granted';
  kind?: 'device' | 'line' | 'accessObject' | 'person';
  id?: number;
  serial?: string;
}

export interface Probe {
  probeId: string;
  label?: string;
  value?: string;
  severity: Severity;
  threshold?: string;
  actionLink?: ActionLink;
  objects?: { id?: number; label?: string; value?: string; actionLink?: ActionLink }[];
  objectsTotal?: number;
  objectsTitle?: string;
  group?: string;
}

export interface AttentionDomain {
  domainId: 'product' | 'platform' | 'equipment' | 'accessObjects' | 'passes' | 'persons';
  title?: string;
  severity: 'ok' | 'amber' | 'red';
  attentionCount?: number;
  neutralFact?: string;
  items?: Probe[];
}

export interface Attention {
  generatedAt?: string;
  domains?: AttentionDomain[];
}

export const PERIODS = ['24h', '7d'] as const;
export type Period = (typeof PERIODS)[number];

export interface ServiceTimeline {
  period?: string;
  fromMs: number;
  toMs: number;
  services?: { key: string; label?: string; starts?: number; stops?: number; segments?: { fromMs: number; toMs: number; state: 'up' | 'down' | 'unknown' }[] }[];
}

export interface LinkLoss {
  period?: string;
  fromMs: number;
  toMs: number;
  bucketMs?: number;
  devices?: number;
  objects?: number;
  buckets?: { fromMs: number; count: number; maxOfflineSec?: number }[];
}

export interface PassesExpiring {
  days: number;
  fromMs?: number;
  toMs?: number;
  total: number;
  items?: { personId?: number; personName?: string; passId?: number; validUntilMs?: number; daysLeft?: number }[];
}

export interface AccessDenials {
  period?: string;
  fromMs?: number;
  toMs?: number;
  unknownCards?: number;
  total: number;
  persons?: { personId?: number; personName?: string; count?: number }[];
}

export const attention = route<Attention>()('GET', 'system', '/api/v1/attention');
export const serviceTimeline = route<ServiceTimeline, { period?: Period }>()('GET', 'system', '/api/v1/service-timeline');
export const linkLossTimeline = route<LinkLoss, { period?: Period }>()('GET', 'system', '/api/v1/link-loss-timeline');
export const objectLinkLossTimeline = route<LinkLoss, { period?: Period }>()('GET', 'system', '/api/v1/ao-link-loss-timeline');
export const passesExpiring = route<PassesExpiring, { days?: '7' | '30' }>()('GET', 'system', '/api/v1/passes-expiring');
export const accessDenials = route<AccessDenials, { period?: Period }>()('GET', 'system', '/api/v1/access-denials');
