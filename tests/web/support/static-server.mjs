// A small HTTP server on a free loopback port that answers as the manager does for its static
// files: the page's files, "/i18n.js" built from the two catalogs, and the same security headers.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = join(here, '..', '..', '..');
export const webRoot = join(repoRoot, 'src', 'web');

export const POLICY = "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; " +
  "img-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

export const TYPES = {
  html: 'text/html; charset=utf-8',
  js: 'text/javascript; charset=utf-8',
  css: 'text/css; charset=utf-8',
  png: 'image/png',
  json: 'application/json; charset=utf-8',
};

// The localisation script exactly as the manager builds it: both catalogs compacted, English first.
export function i18nScript() {
  const catalog = (locale) => JSON.parse(readFileSync(join(repoRoot, 'src', 'i18n', locale, 'ui.json'), 'utf8'));
  return `tvnI18n.register(${JSON.stringify({ en: catalog('en'), 'zh-CN': catalog('zh-CN') })});\n`;
}

export function send(response, status, body, type) {
  const bytes = Buffer.isBuffer(body) ? body : Buffer.from(body);
  response.writeHead(status, {
    'Content-Type': type,
    'Content-Length': bytes.length,
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
    'Referrer-Policy': 'no-referrer',
    'Content-Security-Policy': POLICY,
  });
  response.end(bytes);
}

// The page's own files by request target, as the manager's asset table has them.
export function pageAssets() {
  const file = (name, type) => ({ bytes: readFileSync(join(webRoot, name)), type });
  return {
    '/': file('index.html', TYPES.html),
    '/desktop': file('index.html', TYPES.html),
    '/app.js': file('app.js', TYPES.js),
    '/traffic.js': file('traffic.js', TYPES.js),
    '/style.css': file('style.css', TYPES.css),
    '/tvn-theme.js': file('tvn-theme.js', TYPES.js),
    '/tvn-i18n.js': file('tvn-i18n.js', TYPES.js),
    '/relay-icon.png': file('relay-icon.png', TYPES.png),
    '/i18n.js': { bytes: Buffer.from(i18nScript()), type: TYPES.js },
  };
}

// Serves `assets` (target -> { bytes, type }) by exact target; `fallback` (request, response)
// answers everything else, by default a 404.
export async function startServer(assets, fallback) {
  const server = createServer((request, response) => {
    const asset = request.method === 'GET' ? assets[request.url] : undefined;
    if (asset) return send(response, 200, asset.bytes, asset.type);
    if (fallback) return fallback(request, response);
    send(response, 404, JSON.stringify({ error: 'notFound', message: 'Endpoint not found.' }), TYPES.json);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, close: () => new Promise((resolve) => server.close(resolve)) };
}
