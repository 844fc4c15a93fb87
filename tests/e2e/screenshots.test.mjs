// The first screen in both themes and both languages at 400 x 780, kept in test-artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { launchBrowser, screenshot } from './lib/browser.mjs';
import { startStaticServer } from './lib/static-server.mjs';
import { fakeConfig, openFakePage, waitReady } from './lib/fake-bridge.mjs';

let browser;
let server;
before(async () => { browser = await launchBrowser(); server = await startStaticServer(); });
after(async () => { await browser?.close(); await server?.close(); });

for (const light of [false, true]) {
  for (const language of ['zh', 'ko']) {
    const name = `first-screen-${light ? 'light' : 'dark'}-${language}.png`;
    test(`first screen: ${name}`, async () => {
      const cfg = fakeConfig({ init: { light_mode: light, language, vpn: { state: 'off', region: 'JP' } } });
      const page = await openFakePage(browser, server.url, cfg);
      try {
        await waitReady(page);
        const seen = await page.evaluate(() => ({
          light: document.documentElement.classList.contains('light'),
          lang: document.documentElement.lang,
          home: document.querySelector('#tabbar .tab.active').textContent.trim(),
          bg: getComputedStyle(document.body).getPropertyValue('--bg').trim(),
          // the page publishes nothing beyond its four data scripts (element ids aside)
          leaked: ['S', 'B', 'P', 'U', 'h', 'icon', 'toast', 'openSheet', 'dialog', 'api', 'setTab', 'main', 'regionName']
            .filter((n) => n in window && !(window[n] instanceof Element)),
        }));
        assert.deepEqual(seen, {
          light, lang: language === 'ko' ? 'ko' : 'zh-CN', home: language === 'ko' ? '홈' : '主页',
          bg: light ? '#E2EFEF' : '#050708', leaked: [],
        });
        const file = await screenshot(page, name);
        assert.ok(fs.statSync(file).size > 1000);
        assert.deepEqual(page.errors, []);
      } finally { await page.closeAll(); }
    });
  }
}
