// Build, development server and unit tests of the web application.
//
// `npm run build` writes the application into dist/ (or ACS_WEBAPP_OUT, which the CMake build sets
// to <build>/Docs/app); tolm-server serves it under /app/. Nothing is inlined: the server's
// Content-Security-Policy allows only files of its own origin, so every script, style and image is
// a file of its own. `npm run dev` serves the sources with the API and the live streams proxied to
// the back end at ACS_BACKEND (default http://127.0.0.1:8080).
import { defineConfig } from 'vitest/config';

const backend = process.env.ACS_BACKEND ?? 'http://127.0.0.1:8080';

export default defineConfig({
  base: '/app/',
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
  },
});
