// Korean translation of the page: the engine's rules and the page's language switch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './lib/browser.mjs';
import { startStaticServer } from './lib/static-server.mjs';
import { fakeConfig, calls, emit, withFakePage } from './lib/fake-bridge.mjs';

let browser;
let server;
before(async () => { browser = await launchBrowser(); server = await startStaticServer(); });
after(async () => { await browser?.close(); await server?.close(); });

const withPage = (cfg, fn) => withFakePage(browser, server.url, cfg, fn);

const tabs = (page) => page.$$eval('#tabbar .tab', (els) => els.map((e) => e.textContent.trim()));
const pill = (page) => page.textContent('#status-pill-text');

test('switching to Korean translates tabs and the status pill, and switching back restores them', async () => {
  await withPage(fakeConfig(), async (page) => {
    assert.deepEqual(await tabs(page), ['主页', '应用', '我的']);
    await emit(page, 'language', 'ko');
    await page.waitForFunction(() => document.documentElement.lang === 'ko');
    assert.deepEqual(await tabs(page), ['홈', '앱', '마이']);
    assert.equal(await pill(page), '연결 안 됨');
    assert.equal(await page.getAttribute('#window-close', 'aria-label'), '창 닫기');
    assert.equal(await page.getAttribute('#theme-btn', 'title'), '라이트 모드로 전환');
    // a redraw by the screen code after the switch is translated too
    await emit(page, 'vpn', { state: 'connecting', region: '' });
    await page.waitForFunction(() => document.getElementById('status-pill-text').textContent === '연결 중');
    await emit(page, 'vpn', { state: 'off', region: '' });
    await page.waitForFunction(() => document.getElementById('status-pill-text').textContent === '연결 안 됨');
    await emit(page, 'language', 'zh');
    await page.waitForFunction(() => document.documentElement.lang === 'zh-CN');
    assert.deepEqual(await tabs(page), ['主页', '应用', '我的']);
    assert.equal(await pill(page), '未连接');
    assert.equal(await page.getAttribute('#window-close', 'aria-label'), '关闭窗口');
    assert.equal(await page.getAttribute('#theme-btn', 'title'), '切换到白天模式');
  });
});

test('InitInfo language "ko" starts in Korean; the language sheet switches and saves', async () => {
  await withPage(fakeConfig({ init: { language: 'ko', tab: 2 } }), async (page) => {
    assert.equal(await page.textContent('#lang-value'), '한국어');
    assert.deepEqual(await tabs(page), ['홈', '앱', '마이']);
    await page.click('#lang-value');
    await page.waitForSelector('.sheet.shown');
    await page.locator('.sheet.shown button', { hasText: '简体中文' }).click();
    await page.waitForFunction(() => document.documentElement.lang === 'zh-CN');
    assert.deepEqual((await calls(page, 'SetLanguage')).map((c) => c.args), [['zh']]);
    assert.equal(await page.textContent('#lang-value'), '简体中文');
  });
});

test('a whole-text toast is translated, a composed one stays Chinese', async () => {
  const vpn = { state: 'on', region: 'US', regions: ['US', 'JP'], connected_at: Date.now(), sent: 1536, received: 0, http_port: 0 };
  await withPage(fakeConfig({ init: { language: 'ko', tab: 2, vpn } }), async (page) => {
    await page.click('#update-value');
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('shown'));
    assert.equal(await page.textContent('#toast'), '최신 버전입니다');
    await page.click('#tabbar .tab[data-tab="0"]');
    await page.click('#line-card');
    await page.waitForSelector('.sheet.shown .region-row');
    await page.locator('.sheet.shown .region-row', { hasText: '일본' }).click();
    await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('已切换到'));
    assert.equal(await page.textContent('#toast'), '已切换到일본，正在重新连接');
    assert.deepEqual((await calls(page, 'SelectRegion')).map((c) => c.args), [['JP']]);
    assert.equal(await page.textContent('#line-name'), '일본');
    assert.equal(await page.textContent('#stat-up'), '1.5 KB');
  });
});

test('region names: the table in Chinese, the web view\'s own names in Korean, codes outside the table as text', async () => {
  await withPage(fakeConfig({ init: { vpn: { state: 'off', region: 'XK' } } }), async (page) => {
    assert.equal(await page.textContent('#line-name'), 'XK');
    assert.equal(await page.textContent('#line-flag .flag'), 'XK');
    await emit(page, 'vpn', { state: 'off', region: 'DE' });
    assert.equal(await page.textContent('#line-name'), '德国');
    assert.equal(await page.getAttribute('#line-flag img', 'src'), 'img/flags/de.svg');
    await emit(page, 'vpn', { state: 'off', region: '' });
    assert.equal(await page.textContent('#line-name'), '自动选择（最快线路）');
    await emit(page, 'language', 'ko');
    assert.equal(await page.textContent('#line-name'), '자동 선택(가장 빠른 회선)');
    await emit(page, 'vpn', { state: 'off', region: 'XK' });
    assert.equal(await page.textContent('#line-name'), '코소보');
    await emit(page, 'vpn', { state: 'off', region: 'DE' });
    assert.equal(await page.textContent('#line-name'), '독일');
  });
});

test('the engine: white space kept, attributes, re-set text, skipped areas and typed text', async () => {
  await withPage(fakeConfig(), async (page) => {
    await emit(page, 'language', 'ko');
    const r = await page.evaluate(async () => {
      const tick = () => new Promise((res) => setTimeout(res, 50));
      const box = document.createElement('div');
      box.innerHTML = '<p id="a">  已保存 \n</p><p id="b" data-no-translate>已保存</p><textarea id="c">已保存</textarea>' +
        '<input id="d" placeholder="请输入密码" title="关闭"><p id="e">已保存！</p><span id="f">已切换到</span>';
      document.getElementById('app').appendChild(box);
      await tick();
      const out = {
        a: document.getElementById('a').textContent,
        b: document.getElementById('b').textContent,
        c: document.getElementById('c').value,
        ph: document.getElementById('d').placeholder,
        title: document.getElementById('d').title,
        e: document.getElementById('e').textContent,
        f: document.getElementById('f').textContent,
      };
      // screen code writes the same Chinese again: translated again
      document.getElementById('a').firstChild.nodeValue = '已保存';
      await tick();
      out.again = document.getElementById('a').textContent;
      // typed text is never translated
      const ta = document.getElementById('c');
      ta.focus();
      return out;
    });
    assert.deepEqual(r, { a: '  저장됨 \n', b: '已保存', c: '已保存', ph: '비밀번호를 입력하세요', title: '닫기',
      e: '已保存！', f: '회선 변경: ', again: '저장됨' });
    await page.keyboard.type('已保存');
    await page.fill('#d', '已保存');
    await page.waitForTimeout(100);
    assert.equal(await page.inputValue('#c'), '已保存已保存');
    assert.equal(await page.inputValue('#d'), '已保存');
    // switching back restores every remembered source
    await emit(page, 'language', 'zh');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('a').textContent,
      document.getElementById('d').placeholder, document.getElementById('f').textContent]), ['已保存', '请输入密码', '已切换到']);
  });
});

// Every text and localised attribute (aria-label, title, placeholder) under `selector` that the
// dictionary knows but that still shows in Chinese.
const untranslated = (page, selector) => page.evaluate((sel) => {
  const left = [];
  const known = (s) => Object.prototype.hasOwnProperty.call(VELMO_KO, s) && VELMO_KO[s] !== s;
  for (const root of document.querySelectorAll(sel)) {
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (n.parentElement.closest('[data-no-translate],script,style,textarea')) continue;
      if (known(n.nodeValue.trim())) left.push(n.nodeValue.trim());
    }
    for (const el of [root, ...root.querySelectorAll('*')]) {
      for (const a of ['aria-label', 'title', 'placeholder']) {
        if (el.hasAttribute(a) && known(el.getAttribute(a))) left.push(`${a}=${el.getAttribute(a)}`);
      }
    }
  }
  return left;
}, selector);

test('Korean wherever the dictionary has an entry: update row and card, about, version footer, feedback, connected home', async () => {
  const latest = { version_code: 120, version_name: 'v2.0.0', force_update: false, changelog: '修复', download_url: 'https://dl.example.com/v.tar.gz' };
  const update = { latest, snooze_code: 0, snooze_until: 0 };
  const vpn = { state: 'on', region: 'US', regions: ['US', 'JP'], connected_at: Date.now(), sent: 1536, received: 2048,
    http_port: 18080, socks_port: 18081, tunnel_mode: 'psiphon' };
  const cfg = fakeConfig({ init: { language: 'ko', tab: 2, vpn, update }, methods: { CheckVersion: { value: update } } });
  await withPage(cfg, async (page) => {
    // [what, how to get there, where to look, a Korean text that must show there]
    const ko = (s) => page.evaluate((k) => VELMO_KO[k], s);
    const cases = [
      ['update card', () => page.waitForSelector('.pop-update.shown'), '.pop-update .pop-title', (await ko('发现新版本 v')) + '2.0.0'],
      ['update card texts', null, '.pop-update', null],
      ['update row', async () => {
        await page.keyboard.press('Escape');
        await page.waitForSelector('.pop-update', { state: 'detached' });
      }, '#update-value', (await ko('有新版本 v')) + '2.0.0'],
      ['version footer', null, '#me-version', (await ko('版本')) + ' 1.2.94'],
      ['me tab', null, '#page-me', null],
      ['about dialog', async () => {
        await page.locator('#me-rows .me-row').nth(11).click();
        await page.waitForSelector('.dialog.shown');
      }, '.dialog', null],
      ['feedback sheet', async () => {
        await page.keyboard.press('Escape');
        await page.waitForSelector('.dialog', { state: 'detached' });
        await page.locator('#me-rows .me-row').nth(9).click();
        await page.waitForSelector('.sheet.shown');
      }, '.sheet', null],
      ['connected home', async () => {
        await page.keyboard.press('Escape');
        await page.waitForSelector('.sheet', { state: 'detached' });
        await page.click('#tabbar .tab[data-tab="0"]');
      }, '#app', null],
    ];
    for (const [what, go, where, shows] of cases) {
      if (go) await go();
      if (shows) assert.equal((await page.textContent(where)).trim(), shows, what);
      assert.deepEqual(await untranslated(page, where), [], what);
    }
  });
});
