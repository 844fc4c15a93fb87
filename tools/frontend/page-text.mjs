// Writes every character the page's own texts can show, one line, for the font cut from them:
// printable ASCII, each character of the page's files (its Chinese texts, the Korean table, the
// region names) including \u escapes, and the Korean region names the page asks ICU for.
// Usage: node page-text.mjs --out <file>
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { loadGlobal } from './load-global.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const frontend = path.resolve(here, '..', '..', 'frontend');
const i = process.argv.indexOf('--out');
const out = i > 0 ? process.argv[i + 1] : undefined;
if (!out) {
  console.error('page-text: usage: node page-text.mjs --out <file>');
  process.exit(1);
}

const chars = new Set();
for (let c = 0x20; c < 0x7f; ++c) chars.add(String.fromCodePoint(c));
function add(text) {
  for (const ch of text) if (ch.codePointAt(0) > 0x7e) chars.add(ch);
  for (const m of text.matchAll(/\\u\{([0-9a-fA-F]+)\}|\\u([0-9a-fA-F]{4})/g)) {
    chars.add(String.fromCodePoint(parseInt(m[1] || m[2], 16)));
  }
}
function walk(dir) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const file = path.join(dir, entry.name);
    if (entry.isDirectory()) walk(file);
    else if (/\.(html|css|js|json)$/.test(entry.name)) add(fs.readFileSync(file, 'utf8'));
  }
}
walk(frontend);

// In Korean the lines list names regions through Intl.DisplayNames (format.js), not the table.
const korean = new Intl.DisplayNames(['ko'], { type: 'region', fallback: 'none' });
for (const code of Object.keys(loadGlobal(path.join(frontend, 'js', 'regions.js'), 'REGION_NAMES'))) {
  add(korean.of(code) || '');
}

const text = [...chars].sort().join('') + '\n';
fs.mkdirSync(path.dirname(out), { recursive: true });
let same = false;
try { same = fs.readFileSync(out, 'utf8') === text; } catch { /* new file */ }
if (!same) fs.writeFileSync(out, text);
