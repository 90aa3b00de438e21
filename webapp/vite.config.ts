// Build, development server and unit tests of the web application.
//
// `npm run build` writes the application into dist/ (or ACS_WEBAPP_OUT, which the CMake build sets
// to <build>/Docs/app); tolm-server serves it under /app/. Nothing is inlined: the server's
// Content-Security-Policy allows only files of its own origin, so every script, style and image is
// a file of its own. `npm run dev` serves the sources with the API and the live streams proxied to
// the back end at ACS_BACKEND (default http://127.0.0.1:8080).
//
// Every built text file of 1 KiB or more also gets its gzip-compressed sibling (name + ".gz"),
// which the server sends to browsers that take gzip.
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { gzipSync } from 'node:zlib';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

const COMPRESSIBLE = /\.(html|js|css|json|svg|map|txt)$/;
const COMPRESS_FROM = 1024;

function precompress(): Plugin {
  let outDir = 'dist';
  return {
    name: 'acs-precompress',
    apply: 'build',
    configResolved(c) {
      outDir = path.resolve(c.root, c.build.outDir);
    },
    closeBundle() {
      const walk = (dir: string): void => {
        for (const name of readdirSync(dir)) {
          const file = path.join(dir, name);
          const st = statSync(file);
          if (st.isDirectory()) walk(file);
          else if (COMPRESSIBLE.test(name) && st.size >= COMPRESS_FROM) writeFileSync(`${file}.gz`, gzipSync(readFileSync(file), { level: 9 }));
        }
      };
      walk(outDir);
    },
  };
}

const backend = process.env.ACS_BACKEND ?? 'http://127.0.0.1:8080';

export default defineConfig({
  base: '/app/',
  plugins: [precompress()],
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: {
    outDir: process.env.ACS_WEBAPP_OUT ?? 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    target: 'es2022',
    reportCompressedSize: false,
    modulePreload: { polyfill: false },
  },
  server: {
    proxy: {
      '/api': { target: backend, changeOrigin: false },
      '/sse': { target: backend, changeOrigin: false },
    },
  },
  test: {
    include: ['tests/**/*.test.ts', 'tests/**/*.test.tsx'],
    environment: 'node',
    // A test's first import of a page loads its whole module graph, which takes seconds on a
    // loaded machine.
    testTimeout: 20000,
  },
});
