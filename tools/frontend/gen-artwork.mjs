// Builds the generated part of the embedded front end:
//   img/flags/<code>.svg + LICENSE.txt   from the flag-icons package, one per REGION_NAMES code
//   img/world-map.png                    950 x 475 equirectangular map from Natural Earth outlines
//   img/world-map-dark.png               the same in grey at 65 % brightness, for the dark theme
//   img/logo.png, img/launch.png, img/disguise/*.png   rendered from the SVG sources in resources/
// and checks that frontend/js/ko.js still carries exactly frontend/ko.json.
// Usage: node gen-artwork.mjs --out <frontend-gen dir> [--stamp <file>]
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { loadGlobal } from './load-global.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const top = path.resolve(here, '..', '..');

function fail(msg) {
  console.error('gen-artwork: ' + msg);
  process.exit(1);
}

function arg(name) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
}

const out = arg('--out');
if (!out) fail('usage: node gen-artwork.mjs --out <dir> [--stamp <file>]');
const stamp = arg('--stamp');

const modules = path.join(here, 'node_modules');
if (!fs.existsSync(path.join(modules, 'flag-icons')) || !fs.existsSync(path.join(modules, 'world-atlas')) ||
    !fs.existsSync(path.join(modules, 'topojson-client'))) {
  fail('tools/frontend/node_modules is missing or incomplete; run scripts/bootstrap (npm ci in tools/frontend)');
}
const require = createRequire(path.join(here, 'package.json'));

// Writes only changed bytes so that an unchanged tree does not re-link the program.
function put(file, data) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  try {
    if (Buffer.compare(fs.readFileSync(file), Buffer.from(data)) === 0) return;
  } catch { /* new file */ }
  fs.writeFileSync(file, data);
}

// ---- dictionary: the page's copy must be the program's copy
{
  const dict = JSON.parse(fs.readFileSync(path.join(top, 'frontend', 'ko.json'), 'utf8'));
  const page = loadGlobal(path.join(top, 'frontend', 'js', 'ko.js'), 'VELMO_KO');
  if (JSON.stringify(dict) !== JSON.stringify(page)) {
    fail('frontend/js/ko.js differs from frontend/ko.json; run: node tools/frontend/sync-ko.mjs');
  }
}

// ---- flags
const names = loadGlobal(path.join(top, 'frontend', 'js', 'regions.js'), 'REGION_NAMES');
const codes = Object.keys(names).map((c) => c.toLowerCase());
const flagSrc = path.join(modules, 'flag-icons', 'flags', '4x3');
const flagOut = path.join(out, 'img', 'flags');
fs.mkdirSync(flagOut, { recursive: true });
for (const code of codes) {
  const src = path.join(flagSrc, code + '.svg');
  if (!fs.existsSync(src)) fail('flag-icons has no flag for ' + code);
  put(path.join(flagOut, code + '.svg'), fs.readFileSync(src));
}
put(path.join(flagOut, 'LICENSE.txt'), fs.readFileSync(path.join(modules, 'flag-icons', 'LICENSE')));
const keep = new Set(codes.map((c) => c + '.svg').concat(['LICENSE.txt']));
for (const f of fs.readdirSync(flagOut)) if (!keep.has(f)) fs.rmSync(path.join(flagOut, f));

// ---- world map
function rsvg(svgData, width, file) {
  const tmp = file + '.svg.tmp';
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(tmp, svgData);
  try {
    const png = execFileSync('rsvg-convert', ['-w', String(width), tmp]);
    put(file, png);
  } catch (e) {
    fail('rsvg-convert failed for ' + path.basename(file) + ' (install librsvg2-bin): ' + e.message);
  } finally {
    fs.rmSync(tmp, { force: true });
  }
}

{
  const W = 950;
  const H = 475;
  const topojson = require('topojson-client');
  const world = JSON.parse(fs.readFileSync(path.join(modules, 'world-atlas', 'countries-50m.json'), 'utf8'));
  const countries = topojson.feature(world, world.objects.countries);
  const px = (lon) => ((lon + 180) / 360 * W).toFixed(1);
  const py = (lat) => ((90 - lat) / 180 * H).toFixed(1);
  // Rings that cross the antimeridian are unwrapped into one continuous ring and drawn again one
  // world-width over, so the map's own edges clip them instead of streaks crossing the map.
  const ring = (r) => {
    let prev = null;
    let shift = 0;
    const pts = r.map(([lon, lat]) => {
      if (prev !== null && Math.abs(lon + shift - prev) > 180) shift += lon + shift > prev ? -360 : 360;
      prev = lon + shift;
      return [prev, lat];
    });
    const draw = (dx) => 'M' + pts.map(([lon, lat]) => px(lon + dx) + ' ' + py(lat)).join('L') + 'Z';
    const min = Math.min(...pts.map((q) => q[0]));
    const max = Math.max(...pts.map((q) => q[0]));
    return draw(0) + (min < -180 ? draw(360) : '') + (max > 180 ? draw(-360) : '');
  };
  const paths = [];
  for (const f of countries.features) {
    const g = f.geometry;
    if (!g) continue;
    const polys = g.type === 'Polygon' ? [g.coordinates] : g.type === 'MultiPolygon' ? g.coordinates : [];
    const d = polys.map((p) => p.map(ring).join('')).join('');
    // Antarctica would only fill the faded bottom band.
    if (d && f.properties && f.properties.name !== 'Antarctica') paths.push(d);
  }
  const svg = (filter) => `<svg xmlns="http://www.w3.org/2000/svg" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}">
<defs><linearGradient id="land" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#2FD6C3"/><stop offset="1" stop-color="#12A3C9"/></linearGradient>${filter}</defs>
<path d="${paths.join('')}" fill="url(#land)" stroke="#9BF2E6" stroke-width="0.5" stroke-linejoin="round"${filter ? ' filter="url(#dark)"' : ''}/>
</svg>
`;
  rsvg(svg(''), W, path.join(out, 'img', 'world-map.png'));
  // The dark theme's map: CSS grayscale(1) brightness(.65) applied here once, so the page never
  // filters the map while the home ring repaints above it.
  const row = [0.2126, 0.7152, 0.0722].map((k) => (k * 0.65).toFixed(5)).join(' ') + ' 0 0';
  rsvg(svg(`<filter id="dark" color-interpolation-filters="sRGB"><feColorMatrix type="matrix" values="${row} ${row} ${row} 0 0 0 1 0"/></filter>`),
    W, path.join(out, 'img', 'world-map-dark.png'));
}

// ---- artwork drawn for this project
rsvg(fs.readFileSync(path.join(top, 'resources', 'artwork', 'logo.svg')), 256, path.join(out, 'img', 'logo.png'));
rsvg(fs.readFileSync(path.join(top, 'resources', 'artwork', 'launch.svg')), 376, path.join(out, 'img', 'launch.png'));
for (const key of ['default', 'clock', 'notes', 'weather', 'calc']) {
  rsvg(fs.readFileSync(path.join(top, 'resources', 'disguise', key + '.svg')), 108,
    path.join(out, 'img', 'disguise', key + '.png'));
}

if (stamp) put(stamp, 'ok\n');
