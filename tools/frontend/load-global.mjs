// Reads a classic script of the page and gives the value of one of its top-level names.
import fs from 'node:fs';
import vm from 'node:vm';

export function loadGlobal(file, name) {
  const ctx = {};
  vm.createContext(ctx);
  vm.runInContext(fs.readFileSync(file, 'utf8') + `\n;globalThis.__v = ${name};`, ctx, { filename: file });
  return ctx.__v;
}
