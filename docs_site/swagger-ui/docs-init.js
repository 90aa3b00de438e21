// Starts the interactive documentation on the API descriptions of this installation.
window.addEventListener('load', function () {
  if (typeof SwaggerUIBundle !== 'function') return;
  window.ui = SwaggerUIBundle({
    urls: [
      { url: '/docs/openapi-hw-v1.yaml', name: 'Hardware API v1' },
      { url: '/docs/openapi-auth-v1.yaml', name: 'Sign-in and operators API v1' },
      { url: '/docs/openapi-journal-v1.yaml', name: 'Journal API v1' },
      { url: '/docs/openapi-journal-integrity-v1.yaml', name: 'Journal integrity and archive API v1' },
      { url: '/docs/openapi-streams-v1.yaml', name: 'Front and live streams v1' },
      { url: '/docs/openapi-perm-v1.yaml', name: 'Permissions API v1' },
      { url: '/docs/openapi-access-runtime-v1.yaml', name: 'Access runtime API v1' },
      { url: '/docs/openapi-security-v1.yaml', name: 'Secret store API v1' },
      { url: '/docs/openapi-system-v1.yaml', name: 'System status API v1' }
    ],
    dom_id: '#swagger-ui',
    deepLinking: true,
    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
    layout: 'StandaloneLayout'
  });
});
