// Writes frontend/js/ko.js from frontend/ko.json so the page and the program share one dictionary.
// Usage: node tools/frontend/sync-ko.mjs [--check]
import { readFileSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const jsonPath = path.join(top, 'frontend', 'ko.json');
const jsPath = path.join(top, 'frontend', 'js', 'ko.js');

export function koScript(dict) {
  return '// Korean renderings of the interface texts; generated from ko.json by tools/frontend/sync-ko.mjs.\n' +
    'var VELMO_KO = ' + JSON.stringify(dict, null, 2) + ';\n';
}

const dict = JSON.parse(readFileSync(jsonPath, 'utf8'));
const want = koScript(dict);
if (process.argv.includes('--check')) {
  let have = '';
  try { have = readFileSync(jsPath, 'utf8'); } catch { /* missing counts as stale */ }
  if (have !== want) {
    console.error('frontend/js/ko.js is out of date; run: node tools/frontend/sync-ko.mjs');
    process.exit(1);
  }
} else {
  writeFileSync(jsPath, want);
}
