// Starts the interactive documentation on the hardware API description of this installation.
window.addEventListener('load', function () {
  if (typeof SwaggerUIBundle !== 'function') return;
  window.ui = SwaggerUIBundle({
    urls: [{ url: '/docs/openapi-hw-v1.yaml', name: 'Hardware API v1' }],
    dom_id: '#swagger-ui',
    deepLinking: true,
    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
    layout: 'StandaloneLayout'
  });
});
