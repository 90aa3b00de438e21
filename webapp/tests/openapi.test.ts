// Every route the application declares exists, with its method, in the OpenAPI file of its module
// (docs_site/openapi-*.yaml, which a back-end test checks against the server's router).
import { describe, expect, it } from 'vitest';
import { MODULES, declaredRoutes, type ModuleName } from '../src/core/api';
import '../src/core/endpoints/auth';
import '../src/core/endpoints/hw';
import '../src/core/endpoints/journal';
import '../src/core/endpoints/perm';
import '../src/core/endpoints/system';
import '../src/core/endpoints/equipment';
import '../src/core/endpoints/maintenance';
import '../src/core/endpoints/platform';
import '../src/core/endpoints/accessConfig';
import '../src/core/endpoints/operators';
import '../src/core/endpoints/passes';
import '../src/core/endpoints/persons';
import '../src/core/endpoints/policies';
import { description, descriptionFiles } from './openapiDoc';

const METHODS = new Set(['get', 'put', 'patch', 'post', 'delete', 'head']);

/** server URL → "METHOD path" of every operation. */
function described(): Map<string, Set<string>> {
  const out = new Map<string, Set<string>>();
  for (const f of descriptionFiles()) {
    const doc = description(f) as { servers?: { url?: string }[]; paths?: Record<string, Record<string, unknown>> };
    const server = doc.servers?.[0]?.url ?? '/';
    const base = server === '/' ? '' : server;
    const ops = out.get(base) ?? new Set<string>();
    for (const [p, item] of Object.entries(doc.paths ?? {})) {
      for (const m of Object.keys(item ?? {})) if (METHODS.has(m)) ops.add(`${m.toUpperCase()} ${p}`);
    }
    out.set(base, ops);
  }
  return out;
}

describe('declared routes', () => {
  const ops = described();
  it('the documentation directory was read', () => {
    expect(ops.get('/api/journal')?.size ?? 0).toBeGreaterThan(10);
  });
  const routes = declaredRoutes();
  it.each(routes.map((r) => [`${r.method} ${MODULES[r.module as ModuleName]}${r.path}`, r]))('%s is described', (_name, r) => {
    const described = ops.get(MODULES[r.module]) ?? new Set();
    expect([...described]).toContain(`${r.method} ${r.path}`);
  });
});
