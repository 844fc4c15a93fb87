// Joins the page's modules (frontend/js/app/*.js, in the order of its order.json) into the one
// strict function scope that the page loads as js/app.js: the modules share their names without
// publishing any of them.
// Usage: node join-app.mjs --src <modules dir> --out <file>
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const NOTE = '// Joined by tools/frontend/join-app.mjs from frontend/js/app/ in the order of its order.json:\n' +
  '// edit those files, not this one.\n';
export const HEADER = NOTE + "(function () {\n  'use strict';\n\n";
export const FOOTER = '})();\n';
// Modules are separated by one blank line, as the sections of a single file would be.
export const SEPARATOR = '\n';

// The module file names in join order; throws when order.json is malformed, names a missing
// file, or a .js file in the folder is not named (it would silently drop out of the page).
export function appModules(srcDir) {
  const listFile = path.join(srcDir, 'order.json');
  let names;
  try {
    names = JSON.parse(fs.readFileSync(listFile, 'utf8'));
  } catch (e) {
    throw new Error(`cannot read the module list ${listFile}: ${e.message}`);
  }
  if (!Array.isArray(names) || names.length === 0 ||
      !names.every((n) => typeof n === 'string' && /^[\w.-]+\.js$/.test(n))) {
    throw new Error(`${listFile} must be a non-empty list of .js file names in that folder`);
  }
  const twice = names.filter((n, i) => names.indexOf(n) !== i);
  if (twice.length) throw new Error(`${listFile} lists ${twice.join(', ')} more than once`);
  const present = fs.readdirSync(srcDir).filter((f) => f.endsWith('.js'));
  const missing = names.filter((n) => !present.includes(n));
  if (missing.length) throw new Error(`${listFile} lists missing module(s): ${missing.join(', ')}`);
  const stray = present.filter((f) => !names.includes(f)).sort();
  if (stray.length) throw new Error(`module(s) not listed in ${listFile}: ${stray.join(', ')}`);
  return names;
}

export function joinApp(srcDir) {
  const names = appModules(srcDir);
  const bodies = names.map((n) => {
    const text = fs.readFileSync(path.join(srcDir, n), 'utf8');
    return text.endsWith('\n') ? text : text + '\n';
  });
  const joined = HEADER + bodies.join(SEPARATOR) + FOOTER;
  // A syntax error would otherwise show only as a blank page; name the module it is in.
  try {
    new vm.Script(joined, { filename: 'js/app.js' });
  } catch (e) {
    const m = /^js\/app\.js:(\d+)/.exec(String(e.stack));
    let where = '';
    if (m) {
      let line = Number(m[1]) - HEADER.split('\n').length + 1;
      for (let i = 0; i < names.length; i++) {
        const count = bodies[i].split('\n').length - 1;
        if (line <= count) { where = ` in ${names[i]} line ${line}`; break; }
        line -= count + SEPARATOR.split('\n').length - 1;
      }
    }
    throw new Error(`the joined page does not parse${where}: ${e.message}`);
  }
  return joined;
}

function main() {
  const arg = (name) => {
    const i = process.argv.indexOf(name);
    return i > 0 ? process.argv[i + 1] : undefined;
  };
  const src = arg('--src');
  const out = arg('--out');
  if (!src || !out) throw new Error('usage: node join-app.mjs --src <modules dir> --out <file>');
  const text = joinApp(path.resolve(src));
  // Writes only changed bytes so that an unchanged page does not re-link the program.
  try {
    if (fs.readFileSync(out, 'utf8') === text) return;
  } catch { /* new file */ }
  fs.mkdirSync(path.dirname(path.resolve(out)), { recursive: true });
  fs.writeFileSync(out, text);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    main();
  } catch (e) {
    console.error('join-app: ' + e.message);
    process.exit(1);
  }
}
