// Every route the application declares exists, with its method, in the OpenAPI file of its module
// (docs_site/openapi-*.yaml, which a back-end test checks against the server's router).
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { MODULES, declaredRoutes, type ModuleName } from '../src/core/api';
import '../src/core/endpoints/auth';
import '../src/core/endpoints/hw';
import '../src/core/endpoints/journal';
import '../src/core/endpoints/perm';
import '../src/core/endpoints/system';
import '../src/core/endpoints/accessConfig';
import '../src/core/endpoints/operators';
import '../src/core/endpoints/passes';
import '../src/core/endpoints/persons';
import '../src/core/endpoints/policies';

const docs = process.env.ACS_DOCS_SITE ?? path.resolve(__dirname, '../../docs_site');

/** server URL → "METHOD path" of every operation, from the files' own layout. */
function described(): Map<string, Set<string>> {
  const out = new Map<string, Set<string>>();
  for (const f of readdirSync(docs).filter((n) => /^openapi-.*\.yaml$/.test(n))) {
    const lines = readFileSync(path.join(docs, f), 'utf8').split('\n');
    const server = lines.map((l) => /^\s+- url: (\S+)/.exec(l)?.[1]).find((x) => x !== undefined) ?? '/';
    const base = server === '/' ? '' : server;
    const ops = out.get(base) ?? new Set<string>();
    let inPaths = false;
    let current = '';
    for (const l of lines) {
      if (/^paths:/.test(l)) inPaths = true;
      else if (/^\S/.test(l)) inPaths = false;
      if (!inPaths) continue;
      const p = /^ {2}(\/\S*):\s*$/.exec(l);
      if (p) current = p[1]!;
      const m = /^ {4}(get|put|patch|post|delete|head):/.exec(l);
      if (m && current) ops.add(`${m[1]!.toUpperCase()} ${current}`);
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
