// Sheets, dialogs, pop-up cards and the keyboard against the fake bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { launchBrowser, repoRoot } from './lib/browser.mjs';
import { startStaticServer, generatedDir } from './lib/static-server.mjs';
import { fakeConfig, openFakePage, waitReady, calls, emit } from './lib/fake-bridge.mjs';

let browser;
let server;
before(async () => { browser = await launchBrowser(); server = await startStaticServer(); });
after(async () => { await browser?.close(); await server?.close(); });

const markup = '<b id="inj">粗体</b><img src=x onerror="window.__pwned=1">';
const PNG_1PX = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', 'base64');
const ann = (over) => ({ title: '公告', content: '内容', created_at: '2026-03-05T10:00:00Z', media_type: '', media_url: '', ...over });

async function withPage(cfg, fn, opts) {
  const page = await openFakePage(browser, server.url, cfg, opts);
  try {
    await waitReady(page);
    await fn(page);
    assert.deepEqual(page.errors, []);
  } finally { await page.closeAll(); }
}

const topOf = (page, selector) => page.evaluate((sel) => {
  const el = document.querySelector(sel);
  if (!el) return null;
  const r = el.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + Math.min(r.height / 2, 20));
  return !!hit && el.contains(hit);
}, selector);

test('an announcement title and content holding markup are shown literally', async () => {
  const cfg = fakeConfig({
    init: { config: { require_login: false, announcement_popup: 'launch', connect_grace: false, kefu_url: '' } },
    api: { 'GET /api/v1/announcements': { status: 200, body: { announcements: [ann({ title: markup, content: markup })] } } },
  });
  await withPage(cfg, async (page) => {
    await page.waitForSelector('.pop-card.pop-ann.shown');
    const shown = await page.evaluate(() => ({
      title: document.querySelector('.pop-ann .pop-title').textContent,
      text: document.querySelector('.pop-ann .pop-text').textContent,
      bar: document.getElementById('announce-title').textContent,
      injected: !!document.getElementById('inj') || !!window.__pwned,
    }));
    assert.deepEqual(shown, { title: markup, text: markup, bar: markup, injected: false });
    // Enter presses "知道了"; the launch pop-up shows once per run
    await page.keyboard.press('Enter');
    await page.waitForSelector('.pop-card.pop-ann', { state: 'detached' });
  });
});

test('media addresses: relative ones join the API base, other schemes and empty hosts are dropped', async () => {
  const cases = [
    ['/media/a.png', 'https://api.velmo.test/media/a.png'],
    ['  HTTPS://cdn.example.com/b.png  ', 'HTTPS://cdn.example.com/b.png'],
    ['http://cdn.example.com/c.png', 'http://cdn.example.com/c.png'],
    ['https:///nohost.png', ''],
    ['ftp://cdn.example.com/d.png', ''],
    ['javascript:alert(1)', ''],
    ['data:image/png;base64,AAAA', ''],
    ['//cdn.example.com/e.png', 'https://api.velmo.test//cdn.example.com/e.png'],
    ['', ''],
  ];
  const list = cases.map(([url], i) => ann({ title: 'm' + i, media_type: 'image', media_url: url }));
  const cfg = fakeConfig({ api: { 'GET /api/v1/announcements': { status: 200, body: { announcements: list } } } });
  await withPage(cfg, async (page) => {
    const referers = [];
    await page.route(/^https?:\/\/(api\.velmo\.test|cdn\.example\.com)\//i, (route) => {
      referers.push(route.request().headers().referer || '');
      return route.fulfill({ contentType: 'image/png', body: PNG_1PX });
    });
    await page.click('#announce-bar');
    await page.waitForSelector('.sheet.shown .ann-item');
    const tags = await page.$$eval('.sheet .ann-item', (els) => els.map((e) => !!e.querySelector('.ann-tag')));
    assert.deepEqual(tags, cases.map(([, want]) => want !== ''));
    for (const [i, [, want]] of cases.entries()) {
      if (!want) continue;
      await page.locator('.sheet .ann-item').nth(i).click();
      await page.waitForSelector('.pop-ann.shown');
      const src = await page.$eval('.pop-ann', (card) => {
        const img = card.querySelector('img');
        return img ? img.getAttribute('src') : null;
      });
      assert.equal(src, want);
      await page.keyboard.press('Escape');
      await page.waitForSelector('.pop-ann', { state: 'detached' });
    }
    assert.ok(referers.length >= 3);
    assert.deepEqual(referers.filter(Boolean), [], 'images are fetched without a referrer');
  });
});

test('Escape does nothing while a forced update card is open', async () => {
  const latest = { version_code: 120, version_name: 'v2.0.0', force_update: true, changelog: '重要修复', download_url: 'https://dl.example.com/velmo.tar.gz' };
  const update = { latest, snooze_code: 0, snooze_until: 0 };
  const cfg = fakeConfig({ init: { update }, methods: { CheckVersion: { value: update } } });
  await withPage(cfg, async (page) => {
    await page.waitForSelector('.pop-update.shown');
    assert.equal(await page.locator('.pop-update button', { hasText: '稍后再说' }).count(), 0);
    await page.keyboard.press('Escape');
    await page.waitForTimeout(400);
    assert.equal(await page.locator('.pop-update.shown').count(), 1);
    assert.equal((await calls(page, 'SnoozeUpdate')).length, 0);
    // the update card is above everything below it, and clicking the dimmed area does not close it
    await page.mouse.click(5, 400);
    await page.waitForTimeout(300);
    assert.equal(await page.locator('.pop-update.shown').count(), 1);
    // "立即更新" opens the address and reveals the instructions; the card stays
    await page.click('.pop-update .btn.primary');
    await page.waitForSelector('.pop-update >> text=如果浏览器没有打开，请复制下载地址：');
    assert.deepEqual((await calls(page, 'OpenURL')).map((c) => c.args), [[latest.download_url]]);
  });
});

test('Escape on an unforced update card snoozes it like "稍后再说"', async () => {
  const latest = { version_code: 99, version_name: '1.3.0', force_update: false, changelog: '', download_url: '' };
  const update = { latest, snooze_code: 0, snooze_until: 0 };
  const cfg = fakeConfig({ init: { update }, methods: { CheckVersion: { value: update } } });
  await withPage(cfg, async (page) => {
    await page.waitForSelector('.pop-update.shown');
    assert.equal(await page.textContent('.pop-update .pop-title'), '发现新版本 v1.3.0');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.pop-update', { state: 'detached' });
    assert.deepEqual((await calls(page, 'SnoozeUpdate')).map((c) => c.args), [[99]]);
  });
});

test('with the login gate open Escape leaves the sheet below it but closes a dialog; vpn-error shows above', async () => {
  const cfg = fakeConfig({ api: { 'GET /api/v1/announcements': { status: 200, body: { announcements: [ann({})] } } } });
  await withPage(cfg, async (page) => {
    await page.click('#announce-bar');
    await page.waitForSelector('.sheet.shown');
    await emit(page, 'config', { require_login: true, announcement_popup: 'off', connect_grace: false, kefu_url: '' });
    await page.waitForSelector('.gate.shown');
    await page.keyboard.press('Escape');
    await page.waitForTimeout(400);
    assert.equal(await page.locator('.sheet.shown').count(), 1, 'the sheet under the gate stays');
    assert.equal(await page.locator('.gate.shown').count(), 1, 'the gate has no way out by Escape');
    await emit(page, 'vpn-error', '<i>隧道</i>已断开');
    await page.waitForSelector('.dialog.shown');
    assert.equal(await page.textContent('.dialog .dialog-title'), '提示');
    assert.equal(await page.textContent('.dialog .dialog-msg'), '<i>隧道</i>已断开');
    assert.equal(await topOf(page, '.dialog.shown .dialog-box'), true);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.dialog', { state: 'detached' });
    assert.equal(await page.locator('.sheet.shown').count(), 1);
  });
});

test('"vpn-error" while a sheet is open shows its dialog above the sheet; Escape closes dialog, then sheet', async () => {
  const cfg = fakeConfig({ api: { 'GET /api/v1/announcements': { status: 200, body: { announcements: [ann({})] } } } });
  await withPage(cfg, async (page) => {
    await page.click('#announce-bar');
    await page.waitForSelector('.sheet.shown');
    await emit(page, 'vpn-error', '无法启动隧道：端口被占用');
    await page.waitForSelector('.dialog.shown');
    assert.equal(await topOf(page, '.dialog.shown .dialog-box'), true);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.dialog', { state: 'detached' });
    assert.equal(await page.locator('.sheet.shown').count(), 1);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.sheet', { state: 'detached' });
  });
});

test('two theme clicks within 220 ms switch the theme once', async () => {
  await withPage(fakeConfig(), async (page) => {
    assert.equal(await page.getAttribute('#theme-btn', 'aria-label'), '切换到白天模式');
    await page.evaluate(() => { const b = document.getElementById('theme-btn'); b.click(); setTimeout(() => b.click(), 80); });
    await page.waitForFunction(() => document.documentElement.classList.contains('light'));
    await page.waitForTimeout(1200);
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('light')), true);
    assert.deepEqual((await calls(page, 'SetLightMode')).map((c) => c.args), [[true]]);
    assert.equal(await page.getAttribute('#theme-btn', 'aria-label'), '切换到黑夜模式');
    assert.equal(await page.getAttribute('#theme-btn use', 'href'), '#i-moon');
    // a later click switches back
    await page.click('#theme-btn');
    await page.waitForFunction(() => !document.documentElement.classList.contains('light'));
    assert.deepEqual((await calls(page, 'SetLightMode')).map((c) => c.args), [[true], [false]]);
  });
});

test('the theme switch without view transitions (reduced motion) applies directly', async () => {
  await withPage(fakeConfig({ init: { light_mode: true } }), async (page) => {
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('light')), true);
    await page.click('#theme-btn');
    await page.waitForFunction(() => !document.documentElement.classList.contains('light'));
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).getPropertyValue('--bg').trim()), '#050708');
  }, { reducedMotion: 'reduce' });
});

test('swallowed keys, window buttons and drag strip', async () => {
  await withPage(fakeConfig({ init: { tab: 2 } }), async (page) => {
    const prevented = await page.evaluate(() => ['F5', 'r', 'p', 'f', 'g', 'u', 's'].map((key) => {
      const e = new KeyboardEvent('keydown', { key, ctrlKey: key !== 'F5', bubbles: true, cancelable: true });
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    }));
    assert.deepEqual(prevented, [true, true, true, true, true, true, true]);
    await page.click('#window-minimize');
    await page.click('#window-close');
    assert.equal((await calls(page, 'WindowMinimise')).length, 1);
    assert.equal((await calls(page, 'HideToTray')).length, 1);
    const strip = () => page.evaluate(() => {
      const s = getComputedStyle(document.getElementById('window-drag-area'));
      return [s.height, s.getPropertyValue('--velmo-drag').trim(), document.getElementById('window-drag-area').getBoundingClientRect().right];
    });
    assert.deepEqual(await strip(), ['48px', 'drag', 400 - 76]);
    await page.click('#tabbar .tab[data-tab="0"]');
    assert.deepEqual(await strip(), ['12px', 'drag', 400 - 76]);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('theme-btn')).getPropertyValue('--velmo-drag').trim()), 'no-drag');
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.home-head')).getPropertyValue('--velmo-drag').trim()), 'drag');
  });
});

test('the home ring turns a full turn in 12 s in 4-degree steps, ten times as fast while connecting, only while it is seen', async () => {
  await withPage(fakeConfig({ init: { vpn: { state: 'off' } } }), async (page) => {
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(1000);
    // The page's timers are on the test's stopped clock from here; a change of state restarts the
    // turn on it.
    await page.click('#tabbar .tab[data-tab="1"]');
    await page.click('#tabbar .tab[data-tab="0"]');
    const angle = () => page.evaluate(() => {
      const m = /^(\d+(?:\.\d+)?)deg$/.exec(document.getElementById('conn-ring').style.getPropertyValue('--ring-turn'));
      return m ? Number(m[1]) : null;
    });
    let last = await angle();
    assert.notEqual(last, null);
    const cases = [
      // [step, what it does, milliseconds the clock then runs, degrees turned]
      ['off, home tab', async () => {}, 3000, 90],
      ['another tab', () => page.click('#tabbar .tab[data-tab="1"]'), 3000, 0],
      ['home again', () => page.click('#tabbar .tab[data-tab="0"]'), 6000, 180],
      ['window hidden', () => emit(page, 'window', false), 3000, 0],
      ['window shown', () => emit(page, 'window', true), 1500, 45],
      // 720 ms of easing from ×1 to ×10 turns 720 × 5.5 / 12000 of a turn (118.8°), then ×10.
      ['connecting', () => emit(page, 'vpn', { state: 'connecting', region: 'US', regions: ['US'] }), 1020, 118.8 + 90],
      ['tunnel on', () => emit(page, 'vpn', { state: 'on', region: 'US', regions: ['US'] }), 3000, 0],
      // Off again eases back down from ×10, then turns at rest.
      ['off again', () => emit(page, 'vpn', { state: 'off', region: 'US', regions: ['US'] }), 720 + 3000, 118.8 + 90],
    ];
    for (const [name, act, ms, turned] of cases) {
      await act();
      await page.clock.runFor(ms);
      const now = await angle();
      assert.equal(now % 4, 0, `${name}: four-degree steps (${now})`);
      const drawn = await page.evaluate(() => getComputedStyle(document.getElementById('conn-ring')).backgroundImage);
      if (now) assert.ok(drawn.startsWith(`conic-gradient(from ${now}deg`), `${name}: the ring is drawn at its angle (${drawn})`);
      const moved = (now - last + 360) % 360;
      assert.ok(Math.abs(moved - (turned % 360)) <= 4, `${name}: turned ${moved}, expected ${turned % 360}`);
      last = now;
    }
  });
});

test('the home ring stands still with reduced motion', async () => {
  await withPage(fakeConfig({ init: { vpn: { state: 'off' } } }), async (page) => {
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(1000);
    const angle = () => page.evaluate(() => document.getElementById('conn-ring').style.getPropertyValue('--ring-turn'));
    const first = await angle();
    await page.clock.runFor(3000);
    assert.equal(await angle(), first);
  }, { reducedMotion: 'reduce' });
});

test('the dark theme\'s map is the light one in grey at 65 % brightness, drawn once', async () => {
  await withPage(fakeConfig(), async (page) => {
    const diff = await page.evaluate(async () => {
      const load = (src) => new Promise((ok, fail) => { const i = new Image(); i.onload = () => ok(i); i.onerror = fail; i.src = src; });
      const [light, dark] = await Promise.all([load('img/world-map.png'), load('img/world-map-dark.png')]);
      const pixels = (img, filter) => {
        const c = document.createElement('canvas');
        c.width = img.naturalWidth; c.height = img.naturalHeight;
        const x = c.getContext('2d');
        x.filter = filter;
        x.drawImage(img, 0, 0);
        return x.getImageData(0, 0, c.width, c.height).data;
      };
      const want = pixels(light, 'grayscale(1) brightness(.65)');
      const got = pixels(dark, 'none');
      let worst = 0, land = 0;
      for (let i = 0; i < want.length; i += 4) {
        if (want[i + 3] > 0) land++;
        // colour compared where the pixel is mostly opaque (edges round differently)
        for (let k = 0; k < 4; k++) {
          if (k < 3 && want[i + 3] < 128) continue;
          worst = Math.max(worst, Math.abs(want[i + k] - got[i + k]));
        }
      }
      return { worst, land };
    });
    assert.ok(diff.land > 10000, `land pixels: ${diff.land}`);
    assert.ok(diff.worst <= 3, `largest difference ${diff.worst} of 255`);
    const image = () => page.evaluate(() => getComputedStyle(document.querySelector('#world-map .map-band > i')).backgroundImage);
    const filter = () => page.evaluate(() => getComputedStyle(document.querySelector('#world-map .map-band > i')).filter);
    const light = await page.evaluate(() => document.documentElement.classList.contains('light'));
    assert.match(await image(), light ? /world-map\.png/ : /world-map-dark\.png/);
    assert.equal(await filter(), 'none');
    await page.evaluate(() => document.documentElement.classList.toggle('light'));
    assert.match(await image(), light ? /world-map-dark\.png/ : /world-map\.png/);
    assert.equal(await filter(), 'none');
  });
});

test('the map is three bands that show one picture: only the top and bottom fade, all slide together', async () => {
  await withPage(fakeConfig({ init: { vpn: { state: 'off', region: 'JP' } } }), async (page) => {
    const bands = () => page.evaluate(() => {
      const map = document.getElementById('world-map');
      const top = map.getBoundingClientRect().top;
      return {
        at: getComputedStyle(map).backgroundPosition,
        bands: [...map.querySelectorAll('.map-band')].map((b) => {
          const pane = b.firstElementChild;
          const box = b.getBoundingClientRect();
          return {
            top: Math.round(box.top - top), height: Math.round(box.height),
            paneTop: Math.round(pane.getBoundingClientRect().top - top),
            mask: getComputedStyle(b).webkitMaskImage !== 'none',
            at: getComputedStyle(pane).backgroundPosition,
          };
        }),
      };
    });
    const still = await bands();
    assert.deepEqual(still.bands.map((b) => [b.top, b.height, b.paneTop, b.mask]),
      [[0, 45, 0, true], [45, 210, 0, false], [255, 45, 0, true]]);
    for (const b of still.bands) assert.equal(b.at, still.at);
    // Another region slides the map over 0.85 s; halfway the bands still show one picture.
    await emit(page, 'vpn', { state: 'off', region: 'US', regions: ['US'] });
    await page.waitForTimeout(300);
    const sliding = await bands();
    assert.notEqual(sliding.at, still.at);
    for (const b of sliding.bands) assert.equal(b.at, sliding.at);
  });
});

test('the connected time ticks only while it is seen, and is current again the moment it is', async () => {
  await withPage(fakeConfig(), async (page) => {
    await page.clock.install({ time: Date.UTC(2026, 0, 1) - 1000 });
    await page.clock.pauseAt(Date.UTC(2026, 0, 1));
    const shown = () => page.textContent('#stat-time');
    await emit(page, 'vpn', { state: 'on', region: 'US', regions: ['US'], connected_at: Date.UTC(2026, 0, 1), sent: 0, received: 0 });
    const cases = [
      // [step, what it does, seconds the clock then runs, time shown after]
      ['on, home tab', async () => {}, 3, '00:00:03'],
      ['window hidden', () => emit(page, 'window', false), 5, '00:00:03'],
      ['window shown', () => emit(page, 'window', true), 0, '00:00:08'],
      ['another tab', () => page.click('#tabbar .tab[data-tab="2"]'), 4, '00:00:08'],
      ['home again', () => page.click('#tabbar .tab[data-tab="0"]'), 0, '00:00:12'],
      ['ticking again', async () => {}, 2, '00:00:14'],
      ['tunnel off', () => emit(page, 'vpn', { state: 'off', region: 'US', regions: ['US'] }), 2, '--'],
    ];
    for (const [name, act, seconds, want] of cases) {
      await act();
      if (seconds) await page.clock.runFor(seconds * 1000);
      assert.equal(await shown(), want, name);
    }
  });
});

test('each second only the connected time is rewritten; the byte counts only when they change', async () => {
  await withPage(fakeConfig(), async (page) => {
    await page.clock.install({ time: Date.UTC(2026, 0, 1) });
    const vpn = (sent) => emit(page, 'vpn', { state: 'on', region: 'US', regions: ['US'], connected_at: Date.UTC(2026, 0, 1), sent, received: 4096 });
    await vpn(2048);
    await page.evaluate(() => {
      window.__statChanges = [];
      window.__statWatch = new MutationObserver((list) => {
        for (const m of list) window.__statChanges.push(m.target.id);
      });
      for (const id of ['stat-time', 'stat-up', 'stat-down']) {
        window.__statWatch.observe(document.getElementById(id), { childList: true, characterData: true, subtree: true });
      }
    });
    const changes = () => page.evaluate(() => {
      window.__statWatch.takeRecords().forEach((m) => window.__statChanges.push(m.target.id));
      return window.__statChanges.splice(0);
    });
    await page.clock.runFor(3000);
    assert.deepEqual(await changes(), ['stat-time', 'stat-time', 'stat-time']);
    assert.equal(await page.textContent('#stat-time'), '00:00:03');
    // An event with the same counts rewrites nothing; a changed count only its own text.
    await vpn(2048);
    assert.deepEqual(await changes(), []);
    await vpn(3072);
    assert.deepEqual(await changes(), ['stat-up']);
    assert.deepEqual([await page.textContent('#stat-up'), await page.textContent('#stat-down')], ['3.0 KB', '4.0 KB']);
    await emit(page, 'vpn', { state: 'off', region: 'US', regions: ['US'] });
    assert.deepEqual(await page.evaluate(() => ['stat-time', 'stat-up', 'stat-down'].map((id) => document.getElementById(id).textContent)), ['--', '--', '--']);
  });
});

test('a tunnel event rewrites nothing in the page but what it changed, on the home tab, another tab and in Korean', async () => {
  await withPage(fakeConfig(), async (page) => {
    // Paused: the connected time changes only when the test runs the clock.
    await page.clock.install({ time: Date.UTC(2026, 0, 1) - 1000 });
    await page.clock.pauseAt(Date.UTC(2026, 0, 1));
    const base = { state: 'on', region: 'US', regions: ['US'], connected_at: Date.UTC(2026, 0, 1), http_port: 28080,
      proxy_on: true, system_proxy: true, sent: 2048, received: 4096 };
    const vpn = (over) => emit(page, 'vpn', { ...base, ...over });
    await vpn({});
    // Every change anywhere in the document, by the element it touched.
    await page.evaluate(() => {
      window.__changes = [];
      window.__watch = new MutationObserver((list) => {
        for (const m of list) window.__changes.push(m.target.id || m.target.parentElement?.id || m.target.nodeName);
      });
      window.__watch.observe(document.documentElement, { childList: true, characterData: true, attributes: true, subtree: true });
    });
    const changes = () => page.evaluate(() => {
      window.__watch.takeRecords().forEach((m) => window.__changes.push(m.target.id || m.target.parentElement?.id || m.target.nodeName));
      return window.__changes.splice(0);
    });
    const settle = async () => { await page.clock.runFor(1000); await changes(); };
    await settle();
    // Home tab: the same snapshot again rewrites nothing; new counts only their own text.
    await vpn({});
    assert.deepEqual(await changes(), []);
    await vpn({ sent: 3072 });
    assert.deepEqual(await changes(), ['stat-up']);
    // Another tab: new counts change only the statistics (the time too, stopped while unseen),
    // the same snapshot again nothing.
    await page.click('#tabbar .tab[data-tab="2"]');
    await settle();
    await vpn({ sent: 5120, received: 8192 });
    assert.deepEqual(await changes(), ['stat-time', 'stat-up', 'stat-down']);
    await vpn({ sent: 5120, received: 8192 });
    assert.deepEqual(await changes(), []);
    assert.equal(await page.textContent('#line-value'), '美国');
    // A changed line still shows where it is seen.
    await vpn({ sent: 5120, received: 8192, region: 'JP' });
    assert.ok((await changes()).includes('line-value'));
    assert.equal(await page.textContent('#line-value'), '日本');
    await page.click('#tabbar .tab[data-tab="0"]');
    assert.deepEqual([await page.textContent('#stat-up'), await page.textContent('#stat-down'), await page.textContent('#line-name')],
      ['5.0 KB', '8.0 KB', '日本']);
    // In Korean the page holds translations of what it wrote: the same snapshot still rewrites nothing.
    await emit(page, 'language', 'ko');
    await page.waitForFunction(() => document.documentElement.lang === 'ko');
    await settle();
    const korean = await page.textContent('#conn-title');
    assert.notEqual(korean, '连接成功');
    await vpn({ sent: 5120, received: 8192, region: 'JP' });
    assert.deepEqual(await changes(), []);
    assert.equal(await page.textContent('#conn-title'), korean);
    await vpn({ state: 'off', region: 'JP' });
    assert.deepEqual(await page.evaluate(() => ['stat-time', 'stat-up', 'stat-down'].map((id) => document.getElementById(id).textContent)), ['--', '--', '--']);
    assert.notEqual(await page.textContent('#conn-title'), korean);
  // Reduced motion: the ring's step timer, set before the test's clock is installed, would
  // otherwise step the ring at a real moment inside a span that expects no change.
  }, { reducedMotion: 'reduce' });
});

test('a hidden window pauses the page and showing it again re-reads the lock and the update', async () => {
  await withPage(fakeConfig(), async (page) => {
    const before = (await calls(page, 'CheckVersion')).length;
    await emit(page, 'window', false);
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('paused')), true);
    await emit(page, 'window', false);
    await emit(page, 'window', true);
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('paused')), false);
    assert.ok((await calls(page, 'LockStatus')).length >= 1);
    assert.ok((await calls(page, 'CheckVersion')).length >= before);
  });
});

test('update download addresses: own-site installers get the version, others open unchanged', async () => {
  const gen = generatedDir();
  const site = gen && fs.existsSync(path.join(gen, 'build-settings.json'))
    ? JSON.parse(fs.readFileSync(path.join(gen, 'build-settings.json'), 'utf8'))
    : { download_page: 'https://www.velmo.invalid/download/linux', website_domain: 'velmo.invalid' };
  const d = site.website_domain;
  const cases = [
    [`https://dl.${d}/Velmo-Setup.EXE`, `https://dl.${d}/Velmo-Setup.EXE?v=100`],
    [`  https://${d}/velmo.exe  `, `https://${d}/velmo.exe?v=101`],
    [`https://${d}/velmo.exe?x=1`, `https://${d}/velmo.exe?x=1`],
    [`https://${d}/velmo.exe#notes`, `https://${d}/velmo.exe?v=103#notes`],
    [`https://${d}/velmo.exe?`, `https://${d}/velmo.exe?`],
    ['https://mirror.example.com/velmo.exe', 'https://mirror.example.com/velmo.exe'],
    [`https://not${d}/velmo.exe`, `https://not${d}/velmo.exe`],
    ['ftp://files.example.com/velmo.exe', site.download_page],
    ['', site.download_page],
  ];
  await withPage(fakeConfig({ init: { tab: 2 } }), async (page) => {
    for (const [i, [url, want]] of cases.entries()) {
      const latest = { version_code: 100 + i, version_name: 'v9', force_update: false, changelog: '', download_url: url };
      await page.evaluate((u) => window.__fake.setMethod('CheckVersion', { value: u }),
        { latest, snooze_code: 0, snooze_until: 0 });
      await page.click('#update-value');
      await page.waitForSelector('.pop-update.shown');
      await page.click('.pop-update .btn.primary');
      await page.waitForSelector('.pop-update', { state: 'detached' });
      const opened = await calls(page, 'OpenURL');
      assert.deepEqual(opened[opened.length - 1].args, [want], url);
    }
    assert.equal((await calls(page, 'SnoozeUpdate')).length, cases.length);
  });
});

test('one click, one sheet: a double-click opens what a row opens once, a later click after closing again', async () => {
  const cfg = fakeConfig({ init: { tab: 2 },
    api: { 'GET /api/v1/announcements': { status: 200, body: { announcements: [ann({})] }, delay: 150 } } });
  await withPage(cfg, async (page) => {
    const layers = () => page.evaluate(() => document.querySelectorAll('#layers > *, #dialogs > *').length);
    // [where to click, what opens]
    const cases = [['#me-rows .me-row:has-text("语言")', '.sheet'], ['#me-rows .me-row:has-text("线路选择")', '.sheet'],
      ['#me-rows .me-row:has-text("上游代理")', '.sheet'], ['#me-rows .me-row:has-text("更多设置")', '.sheet'],
      ['#me-rows .me-row:has-text("系统公告")', '.sheet'], ['#me-rows .me-row:has-text("意见反馈")', '.sheet'],
      ['#me-rows .me-row:has-text("关于我们")', '.dialog'], ['#me-profile .btn.primary', '.sheet']];
    for (const [where, what] of cases) {
      await page.dblclick(where);
      await page.waitForSelector(`${what}.shown`);
      await page.waitForTimeout(400);  // a second opening would have arrived by now
      assert.equal(await layers(), 1, where);
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => document.querySelectorAll('#layers > *, #dialogs > *').length === 0);
    }
    await page.click(cases[0][0]);
    await page.waitForSelector('.sheet.shown');
    assert.equal(await layers(), 1);
  });
});

test('nothing is wider than the window: every sheet in both languages, long values included', async () => {
  const longOS = 'Debian GNU/Linux 12 (bookworm) x86_64 · Linux 6.1.0-18-amd64 #1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1';
  const user = { id: 1, username: 'a_very_long_user_name_of_thirty2', nickname: '', email: 'someone.with.a.long.address@example-mail.test', created_at: '2026-01-02T03:04:05Z' };
  const hy2 = [{ name: 'Tokyo-with-a-rather-long-server-name-01', uri: 'hy2://a', region: 'JP' }];
  const vpn = { state: 'on', region: 'JP', tunnel_mode: 'hysteria2', regions: ['JP', 'US'], sent: 0, received: 0, connected_at: 0,
    http_port: 18080, socks_port: 18081, proxy_on: true, system_proxy: true, hy2_node: '', hy2_nodes: hy2, free_node: '', free_nodes: [] };
  const upstream = { enabled: true, type: 'socks5', host: 'proxy.a-very-long-company-domain-name.example.com', port: 1080, username: '', password: '' };
  const anns = [ann({ title: '一个很长的公告标题'.repeat(4), content: 'https://example.com/'.repeat(6), media_type: 'image', media_url: '/m.png' })];
  // [sheet, how to open it]
  const sheets = [
    ['语言', (p) => p.locator('#me-rows .me-row').nth(0).click()],
    ['线路选择', (p) => p.locator('#me-rows .me-row').nth(1).click()],
    ['上游代理', (p) => p.locator('#me-rows .me-row').nth(3).click()],
    ['更多设置', (p) => p.locator('#me-rows .me-row').nth(4).click()],
    ['桌面图标', (p) => p.locator('#me-rows .me-row').nth(6).click()],
    ['整体隐藏', (p) => p.locator('#me-rows .me-row').nth(7).click()],
    ['系统公告', (p) => p.locator('#me-rows .me-row').nth(8).click()],
    ['意见反馈', (p) => p.locator('#me-rows .me-row').nth(9).click()],
    ['账号与安全', (p) => p.click('#me-profile .profile-row')],
  ];
  for (const language of ['zh', 'ko']) {
    const cfg = fakeConfig({ init: { language, tab: 2, os: longOS, device_id: 'd'.repeat(64), user, vpn, upstream },
      api: { 'GET /api/v1/announcements': { status: 200, body: { announcements: anns } },
        'GET /api/v1/me': { status: 200, body: { user } } } });
    await withPage(cfg, async (page) => {
      for (const [name, open] of sheets) {
        await open(page);
        await page.waitForSelector('.sheet.shown');
        await page.waitForTimeout(350);  // settled after its slide-in
        const wide = await page.evaluate(() => {
          const out = [];
          const view = document.documentElement.clientWidth;
          for (const el of [document.documentElement, ...document.querySelectorAll('.sheet.shown, .sheet.shown *')]) {
            // a text field scrolls its own value; an ellipsized cell hides its overflow on purpose
            const own = el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || getComputedStyle(el).overflowX === 'hidden';
            if (el.scrollWidth > el.clientWidth && !own && el.clientWidth > 0) {
              out.push(`${el.className || el.tagName}: ${el.scrollWidth} > ${el.clientWidth}`);
            }
            const r = el.getBoundingClientRect();
            if (r.width > 0 && (r.right > view + 0.5 || r.left < -0.5)) out.push(`${el.className || el.tagName} outside: ${r.left}..${r.right}`);
          }
          return out;
        });
        assert.deepEqual(wide, [], `${language} ${name}`);
        await page.keyboard.press('Escape');
        await page.waitForSelector('.sheet', { state: 'detached' });
      }
    }, { width: 400, height: 780 });
  }
});

test('announcement video: a 16:9 frame from the start, the play symbol over it whenever it is paused', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmo-media-'));
  const file = execFileSync(path.join(repoRoot, 'tools', 'devbackend', 'demo-media'), [dir], { encoding: 'utf8' }).trim();
  const webm = fs.readFileSync(file);
  fs.rmSync(dir, { recursive: true, force: true });
  const list = [ann({ title: 'v', media_type: 'video', media_url: '/v.webm' }), ann({ title: 'slow', media_type: 'video', media_url: '/slow.webm' })];
  const cfg = fakeConfig({ api: { 'GET /api/v1/announcements': { status: 200, body: { announcements: list } } } });
  await withPage(cfg, async (page) => {
    await page.route('https://api.velmo.test/v.webm', (r) => r.fulfill({ contentType: 'video/webm', body: webm }));
    await page.route('https://api.velmo.test/slow.webm', () => { /* never answers */ });
    const frame = () => page.$eval('.pop-ann .pop-media', (b) => { const r = b.getBoundingClientRect(); return r.height / r.width; });
    await page.click('#announce-bar');
    await page.waitForSelector('.sheet.shown .ann-item');
    await page.locator('.sheet .ann-item').nth(1).click();
    await page.waitForSelector('.pop-ann.shown .pop-media .spinner');
    assert.ok(Math.abs((await frame()) - 9 / 16) < 0.02, 'the frame is reserved before the metadata');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.pop-ann', { state: 'detached' });
    await page.locator('.sheet .ann-item').nth(0).click();
    await page.waitForSelector('.pop-ann.shown video');
    const badge = '.pop-ann .play-badge';
    assert.equal(await page.isVisible(badge), true, 'paused: the play symbol shows');
    assert.equal(await page.locator(`${badge} use[href="#i-play"]`).count(), 1);
    assert.ok(Math.abs((await frame()) - 9 / 16) < 0.02);
    await page.click('.pop-ann video');
    await page.waitForFunction(() => !document.querySelector('.pop-ann video').paused);
    // The symbol follows the media events, which arrive a moment after `paused` flips.
    await page.waitForSelector(badge, { state: 'hidden', timeout: 5000 }).catch(() => assert.fail('playing: no symbol'));
    await page.click('.pop-ann video');
    await page.waitForFunction(() => document.querySelector('.pop-ann video').paused);
    await page.waitForSelector(badge, { state: 'visible', timeout: 5000 }).catch(() => assert.fail('paused again'));
  });
});
