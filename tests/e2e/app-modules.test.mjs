// The page's modules (frontend/js/app/) and their join into js/app.js.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import vm from 'node:vm';
import { spawnSync } from 'node:child_process';
import { repoRoot } from './lib/browser.mjs';
import { appModulesDir } from './lib/static-server.mjs';
import { joinApp, appModules, HEADER, FOOTER, SEPARATOR } from '../../tools/frontend/join-app.mjs';

const joinScript = path.join(repoRoot, 'tools', 'frontend', 'join-app.mjs');

test('the joined page parses and holds every module once, in order', () => {
  const names = appModules(appModulesDir);
  const joined = joinApp(appModulesDir);
  assert.doesNotThrow(() => new vm.Script(joined, { filename: 'js/app.js' }));
  const bodies = names.map((n) => fs.readFileSync(path.join(appModulesDir, n), 'utf8'));
  assert.equal(joined, HEADER + bodies.join(SEPARATOR) + FOOTER);
  for (const [i, body] of bodies.entries()) {
    assert.ok(body.trim().length > 0, `${names[i]} is empty`);
    assert.equal(joined.indexOf(body), joined.lastIndexOf(body), `${names[i]} appears more than once`);
  }
});

test('the joiner refuses a missing, a stray or a broken module', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmo-join-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const put = (name, text) => fs.writeFileSync(path.join(dir, name), text);
  put('order.json', JSON.stringify(['a.js', 'b.js']));
  put('a.js', '  var x = 1;\n');
  put('b.js', '  x += 1;\n');
  assert.equal(joinApp(dir), HEADER + '  var x = 1;\n\n  x += 1;\n' + FOOTER);

  put('c.js', '  x += 2;\n');
  assert.throws(() => joinApp(dir), /not listed .*c\.js/);
  fs.rmSync(path.join(dir, 'c.js'));

  fs.rmSync(path.join(dir, 'b.js'));
  assert.throws(() => joinApp(dir), /missing module\(s\): b\.js/);
  const run = spawnSync(process.execPath, [joinScript, '--src', dir, '--out', path.join(dir, 'out', 'app.js')],
    { encoding: 'utf8' });
  assert.equal(run.status, 1);
  assert.match(run.stderr, /^join-app: .*missing module\(s\): b\.js/);
  assert.ok(!fs.existsSync(path.join(dir, 'out')), 'nothing written');

  put('b.js', '  x +=;\n');
  assert.throws(() => joinApp(dir), /does not parse in b\.js line 1/);
});
