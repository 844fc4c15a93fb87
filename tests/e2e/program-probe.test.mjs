// Automatic mode end to end, as a new user meets it: the backend says "auto" with the chain
// psiphon, route; the program races the servers, the route service on loopback wins, the tunnel
// connects without a second press, the country list goes to the route service, and the
// reachability report reaches the backend; with nothing reachable the probe says so; in psiphon
// mode a new country restarts the tunnel. The steps share one program run, in order.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { backendRequests, control, reloadReady, sharedProgramRun } from './lib/program.mjs';

const run = sharedProgramRun({
  start: {
    beforeStart: async (p) => {
      await control(p, '/control/config', { tunnel_mode: 'auto', auto_order: 'psiphon,route' });
      await control(p, '/control/route', { countries: [{ country: 'JP', status: 'connected' }, { country: 'US', status: 'connected' }] });
    },
  },
  timeout: 180000,
});
const opts = run.opts;
let prog;
let page;
before(async () => {
  ({ prog, page } = await run.ready);
});

function getWithCA(url, caFile) {
  return new Promise((resolve, reject) => {
    https.get(url, { ca: fs.readFileSync(caFile) }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    }).on('error', reject);
  });
}

const pill = () => page.getAttribute('#status-pill', 'data-state');
const waitPill = (s, timeout = 60000) => page.waitForFunction((want) =>
  document.getElementById('status-pill').getAttribute('data-state') === want, s, { timeout });

test('connect in auto mode: the probe sheet, route wins, connecting without a second press, on', opts, async () => {
  // The probe may end within milliseconds here: remember every sheet the page shows.
  await page.evaluate(() => {
    window.__sheets = [];
    new MutationObserver(() => {
      for (const el of document.querySelectorAll('.sheet')) {
        if (!window.__sheets.includes(el.textContent)) window.__sheets.push(el.textContent);
      }
    }).observe(document.body, { childList: true, subtree: true });
  });
  await page.click('#connect-btn');
  await page.waitForFunction(() => document.getElementById('status-pill').getAttribute('data-state') !== 'off',
    null, { timeout: 20000 });
  const sheets = await page.evaluate(() => window.__sheets);
  assert.ok(sheets.some((t) => t.includes('选择线路') && t.includes('正在选择适合的VPN协议…')), JSON.stringify(sheets));
  await page.waitForSelector('.sheet', { state: 'detached', timeout: 20000 });
  await waitPill('on', 120000);
  assert.equal(await page.$('.dialog.shown'), null, 'the tunnel reported an error');
  // Stored with the network key the backend reported (the loopback address here).
  const settings = JSON.parse(fs.readFileSync(path.join(prog.dirs.velmo, 'settings.json'), 'utf8'));
  assert.equal(settings.auto_probe_mode, 'route');
  assert.equal(settings.auto_probe_ip, '127.0.0.1');
});

test('the line list is route mode\'s: the route service\'s countries', opts, async () => {
  // Chromium does not know the dev backend's test CA (the desktop shell is told of it): the
  // page's own request is carried to the real route service by the test, with that CA.
  await page.route(`https://${prog.backend.route_host}/api/route/info`, async (route) => {
    const answer = await getWithCA(`https://${prog.backend.route_host}/api/route/info`, prog.backend.ca_file);
    await route.fulfill({ status: answer.status, contentType: 'application/json', body: answer.body,
      headers: { 'access-control-allow-origin': '*' } });
  });
  await page.click('#line-card');
  await page.waitForSelector('.sheet.shown >> text=自动（服务器决定出口）', { timeout: 20000 });
  await page.waitForSelector('.sheet.shown .me-row >> text=日本');
});

test('a country chosen while on: the route service hears it, the tunnel stays on', opts, async () => {
  await page.click('.sheet.shown .me-row >> text=日本');
  await page.waitForSelector('.sheet', { state: 'detached' });
  assert.equal(await page.textContent('#toast'), '已切换到日本，正在重新连接');
  let bodies = [];
  for (let i = 0; i < 100; i++) {
    bodies = (await backendRequests(prog, '/api/route/region')).map((r) => r.body);
    if (bodies.length) break;
    await page.waitForTimeout(100);
  }
  assert.deepEqual(bodies, ['{"region":"JP","client_ip":"","session_id":""}']);
  assert.equal(await pill(), 'on');
});

test('the reachability check through the new tunnel reaches the backend as ok', opts, async () => {
  let reports = [];
  for (let i = 0; i < 300 && !reports.length; i++) {
    reports = await control(prog, '/control/google-reports');
    if (!reports.length) await page.waitForTimeout(100);
  }
  assert.equal(reports.length, 1);
  assert.equal(reports[0].ok, true);
  assert.ok(reports[0].device_id);
});

test('nothing reachable: the probe finds no mode, says so, and the button stays at 连接', opts, async () => {
  await page.click('#connect-btn');
  await waitPill('off');
  // A new chain clears the remembered probe; the page learns it when it loads the configuration.
  await control(prog, '/control/config', { tunnel_mode: 'auto', auto_order: 'route' });
  await reloadReady(page);
  const settingsFile = path.join(prog.dirs.velmo, 'settings.json');
  let cleared = false;
  for (let i = 0; i < 200 && !cleared; i++) {
    const s = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
    cleared = !s.auto_probe_mode && s.auto_order === 'route';
    if (!cleared) await page.waitForTimeout(100);
  }
  assert.ok(cleared, 'the new chain did not clear the remembered probe');
  await reloadReady(page);
  await prog.stopBackend();
  try {
    await page.click('#connect-btn');
    await page.waitForSelector('.sheet.shown >> text=正在选择适合的VPN协议…', { timeout: 10000 });
    await page.waitForFunction(() => document.getElementById('toast').textContent === '未探测到可用协议，请稍后重试',
      null, { timeout: 20000 });
    assert.equal(await page.textContent('#connect-text'), '连接');
    assert.equal(await pill(), 'off');
  } finally {
    await prog.startBackend();
  }
});

test('a country chosen while on in psiphon mode: the tunnel reconnects and comes back on', opts, async () => {
  await control(prog, '/control/config', { tunnel_mode: 'psiphon', auto_order: '' });
  await reloadReady(page);
  await page.click('#connect-btn');
  await waitPill('on', 120000);
  // Japan is the region already chosen in route mode above; the user picks another.
  const before = prog.helperPids();
  await page.click('#line-card');
  await page.waitForSelector('.sheet.shown .me-row >> text=美国', { timeout: 20000 });
  // The reconnect may pass in a moment: remember every state the pill shows.
  await page.evaluate(() => {
    window.__pill = [];
    const el = document.getElementById('status-pill');
    new MutationObserver(() => window.__pill.push(el.getAttribute('data-state')))
      .observe(el, { attributes: true, attributeFilter: ['data-state'] });
  });
  await page.click('.sheet.shown .me-row >> text=美国');
  await page.waitForSelector('.sheet', { state: 'detached' });
  assert.equal(await page.textContent('#toast'), '已切换到美国，正在重新连接');
  await page.waitForFunction(() => window.__pill.includes('connecting'), null, { timeout: 20000 });
  await waitPill('on', 120000);
  const after = prog.helperPids();
  assert.equal(after.length, 1);
  assert.ok(!before.includes(after[0]), 'the helper was not restarted');
  const settings = JSON.parse(fs.readFileSync(path.join(prog.dirs.velmo, 'settings.json'), 'utf8'));
  assert.equal(settings.region, 'US');
});
