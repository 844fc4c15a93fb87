// Free mode on a network of its own, as a new user meets it: the program, Chromium and this test
// run in a network namespace whose only real adapter is the Ethernet-type "eth0" (no override
// names it: the program's own rules pick it); the backend and the SOCKS5 nodes live in a peer
// namespace at the far end of the cable. Empty latency cache; the line list says
// "正在检测速度" before figures arrive; a node 300 ms late shows at least 300, a dead one "—";
// connecting goes through the region's fastest node; a pinned node takes over; when the node in
// use dies the tunnel carries on through the next one.
//
// Run by `node --test` like the other files, this file starts itself again under
// build/tests/velmo-netns-run (which builds the namespaces; root only) and reports that run.
import { test, before, after } from 'node:test';
import { spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { backendMissing, buildDir, control, sharedProgramRun } from './lib/program.mjs';
import { startSocksNodeIn } from './lib/socks-node.mjs';

const peerNetns = process.env.VELMO_NETNS_PEER;
if (peerNetns) inside(peerNetns, process.env.VELMO_NETNS_PEER_ADDR);
else outside();

// Why the namespaces cannot be had, or ''.
function namespacesMissing(tool) {
  if (typeof process.getuid === 'function' && process.getuid() !== 0) return 'network namespaces need root';
  if (!fs.existsSync(tool)) return `${tool} is not built`;
  return '';
}

function outside() {
  const tool = path.join(buildDir, 'tests', 'velmo-netns-run');
  const missing = backendMissing() || namespacesMissing(tool);
  test('free mode across network namespaces', { skip: missing ? `not run: ${missing}` : false, timeout: 300000 }, async (t) => {
    const cmd = [tool];
    // An abstract session-bus socket belongs to the network namespace it was made in.
    if (/abstract=/.test(process.env.DBUS_SESSION_BUS_ADDRESS || '')) cmd.push('dbus-run-session', '--');
    cmd.push(process.execPath, '--test', '--test-reporter=spec', fileURLToPath(import.meta.url));
    // A run of its own, not a child reporting to this runner.
    const env = { ...process.env };
    delete env.NODE_TEST_CONTEXT;
    const child = spawn(cmd[0], cmd.slice(1), { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err = (err + d).slice(-8000); });
    const kill = setTimeout(() => child.kill('SIGTERM'), 280000);
    const code = await new Promise((resolve) => child.once('exit', (c, sig) => resolve(c ?? sig)));
    clearTimeout(kill);
    if (code === 77 && /^velmo-netns-run: /m.test(err)) {
      t.skip(`not run: ${err.trim()}`);
      return;
    }
    assert.equal(code, 0, `inside the namespaces:\n${out}\n${err}`);
    // The inner run must have run its steps, not skipped them.
    assert.match(out, /\bpass [1-9]/, out);
    assert.match(out, /\bskipped 0\b/, out);
    for (const line of out.split('\n').filter((l) => l.trim())) t.diagnostic(line.trimEnd());
  });
}

// The free nodes: id, name, region, how the node answers. The silent ones come first and hold
// both scan workers for their 3 s, so the first figure comes about 6 s after the scan starts.
const catalogue = [
  ['us1', 'US 1', 'US', { silent: true }],
  ['us2', 'US 2', 'US', { silent: true }],
  ['dead', 'Dead', 'JP', { silent: true }],
  ['us3', 'US 3', 'US', { silent: true }],
  ['late', 'Late', 'JP', { delayMs: 300 }],
  ['fast', 'Fast', 'JP', {}],
];

function inside(netns, peerAddr) {
  const nodes = {};
  const run = sharedProgramRun({
    start: {
      backend: { netns, listen: peerAddr },
      // No override: the program must find eth0 by its own rules.
      env: { VELMO_DIRECT_NETWORK: '' },
      beforeStart: async (p) => {
        const started = await Promise.all(catalogue.map(([, , , o]) => startSocksNodeIn(netns, { host: peerAddr, ...o })));
        catalogue.forEach(([id], i) => { nodes[id] = started[i]; });
        await control(p, '/control/catalogue', {
          free_nodes: catalogue.map(([id, name, region]) => ({ id, name, region, out: nodes[id].out })),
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
  after(async () => { for (const n of Object.values(nodes)) await n.stop(); });

  const sheet = '.sheet';
  const counts = () => Object.fromEntries(Object.entries(nodes).map(([k, n]) => [k, n.connections]));

  // Polls fn (which may be slow itself) until it is true; gives up after about `ms`.
  async function until(fn, ms, what) {
    const end = Date.now() + ms;
    while (!(await fn())) {
      if (Date.now() >= end) throw new Error(`${what}; connections ${JSON.stringify(counts())}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  function pageText() { return page.evaluate(() => document.body.innerText); }

  function waitOn(timeout = 120000) {
    return page.waitForFunction(() => document.getElementById('status-pill').getAttribute('data-state') === 'on',
      null, { timeout }).catch(async (e) => { throw new Error(`${e.message}\n${await pageText()}`); });
  }

  // The free-node list with Japan expanded. The page offers it once the catalogue has reached it;
  // until then the line card opens the plain country list, which is closed again.
  async function openJapan() {
    for (let i = 0; ; i++) {
      await page.click('#line-card');
      await page.waitForSelector(sheet);
      if (await page.$(`${sheet} .country-row[data-code="JP"]`)) break;
      if (i >= 100) throw new Error(`no free-node list: ${await pageText()}`);
      await page.keyboard.press('Escape');
      await page.waitForSelector(sheet, { state: 'detached', timeout: 10000 });
      await new Promise((r) => setTimeout(r, 100));
    }
    await page.click(`${sheet} .country-row[data-code="JP"] .expand`);
  }

  async function closeSheet() {
    await page.keyboard.press('Escape');
    await page.waitForSelector(sheet, { state: 'detached', timeout: 10000 });
  }

  // GET through the tunnel's HTTP proxy to the backend's plain control port in the peer
  // namespace; resolves to the status, or to the error's text.
  function throughTunnel() {
    const cfg = JSON.parse(fs.readFileSync(path.join(prog.dirs.velmo, 'tunnel-config.json'), 'utf8'));
    const target = new URL('/control/health', prog.backend.control_base);
    return new Promise((resolve) => {
      const req = http.request({ host: '127.0.0.1', port: cfg.http_port, path: target.href, headers: { host: target.host },
        timeout: 10000 }, (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
      req.on('timeout', () => req.destroy(new Error('timed out')));
      req.on('error', (e) => resolve(e.message));
      req.end();
    });
  }

  test('line list: "正在检测速度" first, then figures for the live nodes and a dash for the dead one', opts, async (t) => {
    // The scan has begun once a node hears from the prober; the catalogue is on the page by then.
    await until(() => nodes.us1.connections + nodes.us2.connections > 0, 60000, 'the scan never reached a node');
    await openJapan();
    // Every state the list's title and figures pass through, from now on.
    await page.evaluate(() => {
      const seen = window.__lineStates = [];
      const record = () => {
        const s = document.querySelector('.sheet');
        if (!s) return;
        const state = {
          note: s.querySelector('.sheet-note')?.textContent || '',
          figures: [...s.querySelectorAll('.node-row')].map((r) => `${r.dataset.key}=${r.querySelector('.latency')?.textContent}`).join(' '),
        };
        const last = seen[seen.length - 1];
        if (!last || last.note !== state.note || last.figures !== state.figures) seen.push(state);
      };
      record();
      new MutationObserver(record).observe(document.body, { childList: true, subtree: true, characterData: true });
    });
    await page.waitForFunction(() => {
      const s = document.querySelector('.sheet');
      const l = [...s.querySelectorAll('.latency')].map((x) => x.textContent);
      return s.querySelector('.sheet-note').textContent === '' && l.filter((t) => /^\d+ ms$/.test(t)).length === 2;
    }, null, { timeout: 60000 }).catch(async (e) => {
      throw new Error(`${e.message}\n${await pageText()}\n${JSON.stringify(counts())}`);
    });
    const states = await page.evaluate(() => window.__lineStates);
    const noFigures = (s) => !/\d ms/.test(s.figures);
    assert.ok(states.length > 1 && states[0].note === '正在检测速度' && noFigures(states[0]),
      `the list opened while checking, before any figure: ${JSON.stringify(states)}`);
    const lat = Object.fromEntries(await page.$$eval(`${sheet} .node-row`,
      (rows) => rows.map((r) => [r.dataset.key, r.querySelector('.latency').textContent])));
    const ms = (t) => Number(t.replace(' ms', ''));
    assert.ok(ms(lat.late) >= 300, `late node: ${lat.late}`);
    assert.equal(lat.dead, '—');
    assert.ok(ms(lat.fast) < ms(lat.late), JSON.stringify(lat));
    assert.ok(nodes.dead.connections > 0, 'the dead node was tried');
    // Measured over eth0 (address, resolv.conf's server, gateway), found by the program's rules.
    const cache = JSON.parse(fs.readFileSync(path.join(prog.dirs.velmo, 'free-latency.json'), 'utf8'));
    assert.match(cache.network, /\|192\.0\.2\.2\|.*\|\[192\.0\.2\.1\]\|192\.0\.2\.1$/, cache.network);
    t.diagnostic(`network ${cache.network}; list states ${JSON.stringify(states)}`);
    await closeSheet();
  });

  test('connect: on through the fastest node', opts, async () => {
    const before = counts();
    await page.click('#connect-btn');
    await waitOn();
    await until(() => nodes.fast.connections > before.fast, 10000, 'the fastest node never carried the connectivity check');
    assert.equal(nodes.late.connections, before.late, 'the slower node stays unused');
    assert.equal(await throughTunnel(), 200);
  });

  test('pin another node: the tunnel restarts through it', opts, async () => {
    const before = counts();
    await openJapan();
    await page.click(`${sheet} .node-row[data-key="late"]`);
    await page.waitForSelector(sheet, { state: 'detached', timeout: 10000 });
    await until(() => nodes.late.connections > before.late, 60000, 'the pinned node never carried the tunnel');
    await waitOn();
    const atLate = nodes.late.connections;
    assert.equal(await throughTunnel(), 200);
    await until(() => nodes.late.connections > atLate, 10000, 'traffic did not go through the pinned node');
  });

  test('the node in use dies: the next one carries on', opts, async () => {
    await nodes.late.kill();
    const before = counts();
    // The very next request is carried by the next node: the user loses no page to the switch.
    assert.equal(await throughTunnel(), 200);
    assert.ok(nodes.fast.connections > before.fast, 'the next node carried the traffic');
    await waitOn(60000);
    // The switch is the helper's own business: the user sees no disconnection.
    assert.equal(await page.$('.dialog.shown'), null, await pageText());
    assert.deepEqual(page.errors, []);
  });
}
