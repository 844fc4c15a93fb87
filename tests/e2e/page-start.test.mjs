// Start-up of the page against the fake bridge: waiting for the shell, the intro, the saved tab.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './lib/browser.mjs';
import { startStaticServer } from './lib/static-server.mjs';
import { defaultInit, fakeConfig, openFakePage, waitReady, calls } from './lib/fake-bridge.mjs';

let browser;
let server;
before(async () => { browser = await launchBrowser(); server = await startStaticServer(); });
after(async () => { await browser?.close(); await server?.close(); });

test('without the shell for 6 s the intro shows the failure tagline and nothing starts', async () => {
  const page = await openFakePage(browser, server.url, fakeConfig({ bridgeDelay: null }));
  try {
    await page.waitForFunction(() => document.getElementById('intro-tagline').textContent === '启动失败，请重新打开Velmo',
      null, { timeout: 20000 });
    const at = await page.evaluate(() => performance.now());
    assert.ok(at >= 6000, `failure shown after ${at} ms, before the 6 s wait ran out`);
    const state = await page.evaluate(() => ({
      intro: !!document.getElementById('intro') && !document.getElementById('intro').classList.contains('fade'),
      visible: getComputedStyle(document.getElementById('intro-tagline')).visibility,
      activeTabs: document.querySelectorAll('#tabbar .tab.active').length,
      calls: window.__fake.calls.length,
      ready: document.documentElement.classList.contains('ready'),
    }));
    assert.deepEqual(state, { intro: true, visible: 'visible', activeTabs: 0, calls: 0, ready: false });
  } finally { await page.closeAll(); }
});

test('a shell that appears late is still used', async () => {
  const page = await openFakePage(browser, server.url, fakeConfig({ bridgeDelay: 700 }));
  try {
    await waitReady(page);
    assert.equal((await calls(page, 'Init')).length, 1);
  } finally { await page.closeAll(); }
});

test('Init is asked for as the document starts, once, before the page has been parsed', async () => {
  const page = await openFakePage(browser, server.url, fakeConfig());
  try {
    await waitReady(page);
    const t = await page.evaluate(() => ({
      init: window.__fake.calls.filter((c) => c.method === 'Init').map((c) => c.at),
      first: window.__fake.calls[0].method,
      parsed: performance.getEntriesByType('navigation')[0].domInteractive,
    }));
    assert.equal(t.init.length, 1);
    assert.equal(t.first, 'Init');
    assert.ok(t.init[0] < t.parsed, `Init asked at ${t.init[0]} ms, the document parsed at ${t.parsed} ms`);
    assert.deepEqual(page.errors, []);
  } finally { await page.closeAll(); }
});

test('events after the Init answer wait, in order, for the page; events before it are not replayed', async () => {
  let release;
  const gate = new Promise((r) => { release = r; });
  const on = { ...defaultInit().vpn, state: 'on', connected_at: Math.floor(Date.now() / 1000) };
  const page = await openFakePage(browser, server.url, fakeConfig({ methods: { Init: { hold: true } } }), {
    // The page's scripts arrive only when the test lets them.
    route: (p) => p.route('**/js/app.js', async (r) => { await gate; await r.continue(); }),
    waitUntil: 'commit',
  });
  try {
    await page.waitForFunction(() => !!window.__velmoBoot, null, { timeout: 20000 });
    await page.evaluate(() => window.__fake.emit('language', 'ko'));
    await page.evaluate(async () => { window.__fake.release('Init'); await window.__velmoBoot.init; });
    await page.evaluate((v) => {
      window.__fake.emit('vpn', { ...v, state: 'connecting' });
      window.__fake.emit('vpn', v);
    }, on);
    release();
    await waitReady(page);
    const shown = await page.evaluate(() => ({
      pill: document.getElementById('status-pill-text').textContent,
      home: document.querySelector('#tabbar .tab[data-tab="0"]').textContent.trim(),
    }));
    // Chinese still: the language event came before the answer
    assert.deepEqual(shown, { pill: '已连接', home: '主页' });
    assert.equal((await calls(page, 'Init')).length, 1);
    // later events still arrive
    await page.evaluate((v) => window.__fake.emit('vpn', { ...v, state: 'off' }), on);
    await page.waitForFunction(() => document.getElementById('status-pill-text').textContent === '未连接', null, { timeout: 5000 });
    assert.deepEqual(page.errors, []);
  } finally { release(); await page.closeAll(); }
});

test('a failing Init leaves the intro with the failure tagline', async () => {
  const page = await openFakePage(browser, server.url, fakeConfig({ methods: { Init: { reject: 'boom' } } }));
  try {
    await page.waitForFunction(() => document.getElementById('intro-tagline').textContent === '启动失败，请重新打开Velmo',
      null, { timeout: 20000 });
    assert.equal((await calls(page, 'GetFreeNodeLatency')).length, 0);
  } finally { await page.closeAll(); }
});

for (const [saved, tab, label] of [[5, 2, '我的'], [-1, 0, '主页'], [1, 1, '应用'], ['x', 0, '主页']]) {
  test(`saved tab ${JSON.stringify(saved)} opens "${label}" without saving it again`, async () => {
    const page = await openFakePage(browser, server.url, fakeConfig({ init: { tab: saved } }));
    try {
      await waitReady(page);
      const shown = await page.evaluate(() => ({
        active: document.querySelector('#tabbar .tab.active').textContent.trim(),
        tab: document.documentElement.getAttribute('data-tab'),
        inertOthers: [...document.querySelectorAll('.page')].filter((p) => p.inert).length,
      }));
      assert.deepEqual(shown, { active: label, tab: String(tab), inertOthers: 2 });
      assert.equal((await calls(page, 'SaveTab')).length, 0);
      // a user's change is saved, and clicking the current tab does nothing
      const other = tab === 0 ? 1 : 0;
      await page.click(`#tabbar .tab[data-tab="${other}"]`);
      await page.click(`#tabbar .tab[data-tab="${other}"]`);
      assert.deepEqual((await calls(page, 'SaveTab')).map((c) => c.args), [[other]]);
    } finally { await page.closeAll(); }
  });
}

test('an Init answered in 200 ms keeps the intro until 1,300 ms and pop-ups wait 350 ms more', async () => {
  const cfg = fakeConfig({
    init: { update: { latest: { version_code: 99, version_name: 'v1.3.0', force_update: false, changelog: '', download_url: '' },
      snooze_code: 0, snooze_until: 0 } },
    methods: { Init: { delay: 200 } },
  });
  const page = await openFakePage(browser, server.url, cfg);
  try {
    await page.waitForSelector('.pop-card.pop-update', { timeout: 20000 });
    const t = await page.evaluate(() => ({
      init: window.__fake.calls.find((c) => c.method === 'Init').at,
      fade: window.__fake.marks.fade,
      card: performance.now(),
    }));
    assert.ok(t.fade >= 1300, `intro faded at ${t.fade} ms`);
    assert.ok(t.card >= t.fade + 350, `update card at ${t.card} ms, fade at ${t.fade} ms`);
    // the intro is removed after its fade
    await page.waitForFunction(() => !document.getElementById('intro'), null, { timeout: 5000 });
  } finally { await page.closeAll(); }
});

test('the body stays hidden until the page has booted, then the intro shows', async () => {
  const page = await openFakePage(browser, server.url, fakeConfig({ methods: { Init: { delay: 3000 } } }));
  try {
    const early = await page.evaluate(() => getComputedStyle(document.body).visibility);
    assert.equal(early, 'hidden');
    await page.waitForFunction(() => document.documentElement.classList.contains('booted'), null, { timeout: 20000 });
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).visibility), 'visible');
    await waitReady(page);
    assert.deepEqual(page.errors, []);
  } finally { await page.closeAll(); }
});
