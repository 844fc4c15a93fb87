// Free mode as a new user meets it, on loopback standing in for the physical network: an empty
// latency cache, figures arriving in the line list (a node 300 ms late shows at least 300, a dead
// one "—"), the connection going through the fastest node, and a pinned node taking over.
import { test, before, after } from 'node:test';
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { closedPort, control, sharedProgramRun } from './lib/program.mjs';
import { startSocksNode } from './lib/socks-node.mjs';

const nodes = {};
const run = sharedProgramRun({
  start: {
    env: { VELMO_DIRECT_NETWORK: 'lo' },
    beforeStart: async (p) => {
      nodes.fast = await startSocksNode();
      nodes.late = await startSocksNode({ delayMs: 300 });
      const dead = { type: 'socks', server: '127.0.0.1', server_port: await closedPort() };
      await control(p, '/control/catalogue', {
        free_nodes: [
          { id: 'late', name: 'Late', region: 'JP', out: nodes.late.out },
          { id: 'dead', name: 'Dead', region: 'JP', out: dead },
          { id: 'fast', name: 'Fast', region: 'JP', out: nodes.fast.out },
        ],
      });
      await control(p, '/control/config', { tunnel_mode: 'free', require_login: false });
    },
  },
  timeout: 180000,
});
const opts = run.opts;
let page;
let prog;
before(async () => { ({ page, prog } = await run.ready); });

// What the program measured, for a failure's message.
function cacheText() {
  try { return fs.readFileSync(path.join(prog.dirs.velmo, 'free-latency.json'), 'utf8'); } catch (e) { return String(e); }
}
after(async () => { for (const n of Object.values(nodes)) await n.stop(); });

const sheet = '.sheet';

test('line list: figures for the live nodes and a dash for the dead one', opts, async () => {
  // The list takes its form from the mode: open it once the first figure is stored, when the
  // page surely knows the mode is "free".
  for (let i = 0; i < 600 && !fs.existsSync(path.join(prog.dirs.velmo, 'free-latency.json')); i++) {
    await new Promise((r) => setTimeout(r, 100));
  }
  await page.click('#line-card');
  await page.waitForSelector(sheet);
  await page.click(`${sheet} .country-row .expand`);
  await page.waitForFunction(() => {
    const l = [...document.querySelectorAll('.sheet .latency')].map((x) => x.textContent);
    return l.length === 3 && l.filter((t) => /^\d+ ms$/.test(t)).length === 2;
  }, null, { timeout: 60000 }).catch(async (e) => {
    throw new Error(`${e.message}\n${await page.evaluate(() => document.body.innerText)}\n${cacheText()}`);
  });
  const lat = await page.$$eval(`${sheet} .latency`, (l) => l.map((x) => x.textContent));
  const ms = (t) => Number(t.replace(' ms', ''));
  assert.ok(ms(lat[0]) >= 300, `late node: ${lat[0]}`);
  assert.equal(lat[1], '—');
  assert.ok(ms(lat[2]) < ms(lat[0]), JSON.stringify(lat));
  await page.keyboard.press('Escape');
});

test('connect: on through the fastest node', opts, async () => {
  await page.waitForSelector(sheet, { state: 'detached', timeout: 10000 });
  const before = { fast: nodes.fast.connections, late: nodes.late.connections };
  await page.click('#connect-btn');
  await page.waitForFunction(() => document.getElementById('status-pill').getAttribute('data-state') === 'on',
    null, { timeout: 120000 }).catch(async (e) => {
    throw new Error(`${e.message}\n${await page.evaluate(() => document.body.innerText)}`);
  });
  assert.ok(nodes.fast.connections > before.fast, 'the fastest node carried the connectivity check');
});

test('pin another node: the tunnel restarts through it', opts, async () => {
  const before = nodes.late.connections;
  await page.click('#line-card');
  await page.waitForSelector(sheet);
  await page.click(`${sheet} .country-row .expand`);
  await page.click(`${sheet} .node-row[data-key="late"]`);
  await page.waitForSelector(sheet, { state: 'detached', timeout: 10000 });
  await page.waitForFunction(() => document.getElementById('status-pill').getAttribute('data-state') === 'on',
    null, { timeout: 120000 });
  assert.ok(nodes.late.connections > before, 'the pinned node carries the tunnel now');
});
