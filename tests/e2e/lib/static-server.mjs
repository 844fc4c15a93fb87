// Serves the front end as the shells do: frontend/ with the generated artwork laid over it, and
// js/app.js joined from the page's modules at each request, so page tests see the current modules.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { repoRoot } from './browser.mjs';
import { joinApp } from '../../../tools/frontend/join-app.mjs';

export const appModulesDir = path.join(repoRoot, 'frontend', 'js', 'app');

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.json': 'application/json', '.svg': 'image/svg+xml', '.png': 'image/png', '.txt': 'text/plain; charset=utf-8',
};

// The generated tree of whichever build directory has one; images are optional for page tests.
export function generatedDir() {
  const candidates = [process.env.VELMO_BUILD_DIR, path.join(repoRoot, 'build'), '/tmp/b-frontend']
    .filter(Boolean).map((d) => path.join(d, 'frontend-gen'));
  return candidates.find((d) => fs.existsSync(d)) || null;
}

export function startStaticServer() {
  const roots = [path.join(repoRoot, 'frontend'), generatedDir()].filter(Boolean);
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    let rel = decodeURIComponent(url.pathname).replace(/^\/+/, '') || 'index.html';
    rel = path.normalize(rel);
    if (rel.startsWith('..') || path.isAbsolute(rel)) { res.writeHead(400); res.end(); return; }
    if (rel === path.join('js', 'app.js')) {
      let text;
      try {
        text = joinApp(appModulesDir);
      } catch (e) {
        console.error('static server: ' + e.message);
        res.writeHead(500, { 'Content-Type': 'text/plain; charset=utf-8' });
        res.end(e.message);
        return;
      }
      res.writeHead(200, { 'Content-Type': TYPES['.js'], 'Cache-Control': 'no-store' });
      res.end(text);
      return;
    }
    for (const r of roots) {
      const file = path.join(r, rel);
      if (fs.existsSync(file) && fs.statSync(file).isFile()) {
        res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream', 'Cache-Control': 'no-store' });
        fs.createReadStream(file).pipe(res);
        return;
      }
    }
    res.writeHead(404);
    res.end();
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}
