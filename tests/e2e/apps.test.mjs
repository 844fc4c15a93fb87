// The apps tab: cards in catalogue order, icon tiles, offline notice, failure and empty states.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './lib/browser.mjs';
import { startStaticServer } from './lib/static-server.mjs';
import { fakeConfig, calls, withFakePage } from './lib/fake-bridge.mjs';

let browser;
let server;
before(async () => { browser = await launchBrowser(); server = await startStaticServer(); });
after(async () => { await browser?.close(); await server?.close(); });

const withPage = (cfg, fn) => withFakePage(browser, server.url, cfg, fn);

const grad = (light, base) => `linear-gradient(135deg, rgb(${light.join(', ')}), rgb(${base.join(', ')}))`;
// name -> [first character shown, gradient]; the hash wraps at 32 bits ("polygenelubricants" hashes to -2^31)
const TILES = [
  ['', '?', grad([127, 140, 255], [91, 108, 255])],
  ['a', 'A', grad([196, 120, 63], [180, 83, 9])],
  ['Telegram', 'T', grad([82, 180, 139], [34, 160, 107])],
  ['微信', '微', grad([82, 180, 139], [34, 160, 107])],
  ['😀 Smile', '😀', grad([196, 120, 63], [180, 83, 9])],
  ['polygenelubricants', 'P', grad([133, 135, 244], [99, 102, 241])],
  ['Velmo Browser', 'V', grad([164, 127, 247], [139, 92, 246])],
  ['x'.repeat(40), 'X', grad([127, 140, 255], [91, 108, 255])],
  // characters of several code points stay whole
  ['👨‍👩‍👧 Family', '👨‍👩‍👧', grad([71, 199, 185], [20, 184, 166])],
  ['🇯🇵 Japan', '🇯🇵', grad([234, 145, 91], [229, 115, 46])],
  ['👍🏽 Like', '👍🏽', grad([133, 135, 244], [99, 102, 241])],
  ['e\u0301clair', 'E\u0301', grad([196, 120, 63], [180, 83, 9])],
];

test('icon tiles: first character and the gradient chosen from the name', async () => {
  const apps = TILES.map(([name]) => ({ name, description: '', icon_url: '', download_url: '', featured: false }));
  const cfg = fakeConfig({ init: { tab: 1 }, methods: { Apps: { value: { data: { apps }, offline: false } } } });
  await withPage(cfg, async (page) => {
    await page.waitForSelector('#apps-list .app-card');
    const got = await page.$$eval('#apps-list .app-tile', (ts) => ts.map((t) => [t.textContent, getComputedStyle(t).backgroundImage]));
    assert.deepEqual(got, TILES.map(([, ch, g]) => [ch, g]));
  });
});

test('cards in order with badge, description, rise delays; a click opens the download address', async () => {
  const apps = Array.from({ length: 12 }, (_, i) => ({ name: `App${i}`, description: `d${i}`, icon_url: '',
    download_url: i === 1 ? '' : `https://dl.example/${i}`, featured: i === 0 }));
  apps[0].icon_url = `${server.url.replace(/\/$/, '')}/img/logo.png`;
  apps[2].icon_url = `${server.url.replace(/\/$/, '')}/img/missing.png`;
  apps[3].icon_url = 'ftp://dl.example/icon.png';
  const cfg = fakeConfig({ init: { tab: 1 }, methods: { Apps: { value: { data: { apps, categories: [] }, offline: false } } } });
  await withPage(cfg, async (page) => {
    await page.waitForSelector('#apps-list .app-card');
    const cards = await page.$$eval('#apps-list .app-card', (cs) => cs.map((c) => [c.querySelector('b').textContent,
      c.querySelector('small').textContent, !!c.querySelector('.ann-tag'), c.querySelector('.chip-btn').textContent,
      getComputedStyle(c).animationDelay]));
    assert.deepEqual(cards, apps.map((a, i) => [a.name, a.description, i === 0, '获取', `${Math.min(40 * i, 400) / 1000}s`]));
    assert.equal(await page.textContent('#apps-list .app-card:nth-child(1) .ann-tag'), '推荐');
    await page.waitForFunction(() => {
      const t = document.querySelectorAll('#apps-list .app-tile');
      return t[0].querySelector('img')?.complete && !t[2].querySelector('img');
    });
    assert.equal(await page.getAttribute('#apps-list .app-card:nth-child(1) img', 'referrerpolicy'), 'no-referrer');
    assert.equal(await page.locator('#apps-list .app-card:nth-child(4) img').count(), 0);
    assert.equal(await page.isHidden('#apps-offline'), true);
    await page.click('#apps-list .app-card:nth-child(2)');
    await page.click('#apps-list .app-card:nth-child(3)');
    assert.deepEqual((await calls(page, 'OpenURL')).map((c) => c.args), [['https://dl.example/2']]);
  });
});

test('offline content shows the notice; a failure keeps it; without apps the failure text and retry', async () => {
  const apps = [{ name: 'Cached', description: '', icon_url: '', download_url: '', featured: false }];
  const cfg = fakeConfig({ init: { tab: 0 }, methods: { Apps: { value: { data: { apps }, offline: true } } } });
  await withPage(cfg, async (page) => {
    assert.equal(await calls(page, 'Apps').then((c) => c.length), 0);
    await page.click('#tabbar .tab[data-tab="1"]');
    await page.waitForSelector('#apps-list .app-card');
    assert.equal(await page.isVisible('#apps-offline'), true);
    await page.evaluate(() => window.__fake.setMethod('Apps', { reject: 'down' }));
    await page.click('#apps-refresh');
    await page.waitForFunction(() => window.__fake.count('Apps') === 2 && !document.getElementById('apps-refresh').classList.contains('spin'));
    assert.equal(await page.isVisible('#apps-offline'), true);
    assert.equal(await page.textContent('#apps-list .app-card b'), 'Cached');
  });
  await withPage(fakeConfig({ init: { tab: 1 }, methods: { Apps: { reject: 'down' } } }), async (page) => {
    await page.waitForSelector('#apps-list .empty button');
    assert.equal(await page.textContent('#apps-list .empty span'), '加载失败，请检查网络后重试');
    await page.evaluate(() => window.__fake.setMethod('Apps', { value: { data: null, offline: false } }));
    await page.click('#apps-list .empty button');
    await page.waitForFunction(() => document.querySelector('#apps-list .empty span')?.textContent === '暂时没有推荐的应用');
    assert.equal(await page.textContent('#apps-list .empty button'), '重试');
  });
});
