// The automatic-mode probe sheet: shown while ProbeAuto runs before a connect or a line list.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './lib/browser.mjs';
import { startStaticServer } from './lib/static-server.mjs';
import { fakeConfig, withFakePage, calls } from './lib/fake-bridge.mjs';

let browser;
let server;
before(async () => { browser = await launchBrowser(); server = await startStaticServer(); });
after(async () => { await browser?.close(); await server?.close(); });

const pending = { require_login: false, announcement_popup: 'off', connect_grace: false, kefu_url: '',
  tunnel_mode: 'auto', auto_pending: true, probe_mode: '' };
const cfg = (probe) => fakeConfig({ init: { config: pending }, methods: { ProbeAuto: probe } });
const sheet = '.sheet.shown';
const probing = `${sheet} >> text=正在选择适合的VPN协议…`;

test('connect: a found mode connects without a second press', async () => {
  await withFakePage(browser, server.url, cfg({ value: 'route', delay: 300 }), async (page) => {
    await page.click('#connect-btn');
    await page.waitForSelector(`${sheet} >> text=选择线路`);
    await page.waitForSelector(probing);
    await page.waitForSelector('.sheet', { state: 'detached' });
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.method === 'Toggle'));
    assert.equal((await calls(page, 'ProbeAuto')).length, 1);
  });
});

test('connect: nothing found, refused or too slow leaves the button at 连接', async () => {
  const cases = [
    { name: 'empty answer', probe: { value: '' }, toast: '未探测到可用协议，请稍后重试' },
    { name: 'rejected call', probe: { reject: 'boom' }, toast: null },
  ];
  for (const c of cases) {
    await withFakePage(browser, server.url, cfg(c.probe), async (page) => {
      await page.click('#connect-btn');
      await page.waitForSelector('.sheet', { state: 'detached' });
      assert.equal(await page.textContent('#connect-text'), '连接', c.name);
      assert.equal((await calls(page, 'Toggle')).length, 0, c.name);
      if (c.toast) await page.waitForSelector(`#toast.shown >> text=${c.toast}`);
      else assert.notEqual(await page.textContent('#toast'), '未探测到可用协议，请稍后重试', c.name);
    });
  }
});

test('connect: the sheet gives up after 15 s; the late answer still counts for the next press', async () => {
  await withFakePage(browser, server.url, cfg({ value: 'route', delay: 17000 }), async (page) => {
    const started = Date.now();
    await page.click('#connect-btn');
    await page.waitForSelector(probing);
    await page.waitForSelector('.sheet', { state: 'detached', timeout: 30000 });
    const waited = Date.now() - started;
    assert.ok(waited >= 14000 && waited < 17000, `closed after ${waited} ms`);
    assert.equal(await page.textContent('#connect-text'), '连接');
    assert.equal((await calls(page, 'Toggle')).length, 0);
    // The answer arrives at 17 s and is recorded: the next press connects without probing.
    await page.waitForTimeout(Math.max(0, 17500 - (Date.now() - started)));
    await page.click('#connect-btn');
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.method === 'Toggle'));
    assert.equal((await calls(page, 'ProbeAuto')).length, 1);
    assert.equal(await page.locator(probing).count(), 0);
  });
});

test('line list while pending: probe first, then the found mode\'s list', async () => {
  const hy2 = [{ name: 'Tokyo-1', uri: 'hysteria2://a', region: 'JP' }];
  const c = fakeConfig({
    init: { config: pending, vpn: { ...fakeConfig().methods.Init.value.vpn, hy2_nodes: hy2 } },
    methods: { ProbeAuto: { value: 'hysteria2', delay: 200 } },
  });
  await withFakePage(browser, server.url, c, async (page) => {
    await page.click('#line-card');
    await page.waitForSelector(probing);
    await page.waitForSelector(`${sheet} .country-row[data-code=JP]`);
    assert.equal((await calls(page, 'ProbeAuto')).length, 1);
  });
});
