// The page driven through the real program: `velmo --serve` with the dev backend and the tunnel
// helper the program starts itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, screenshot } from './lib/browser.mjs';
import { programMissing, withProgram as withProgramIn } from './lib/program.mjs';

const missing = programMissing();
let browser;
before(async () => { if (!missing) browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const withProgram = (fn) => withProgramIn(browser, {}, fn);

const opts = { skip: missing ? `real program unavailable: ${missing}` : false, timeout: 180000 };

test('the program serves the page; first screen in both themes and languages', opts, async () => {
  await withProgram(async (page) => {
    assert.equal(await page.textContent('#status-pill-text'), '未连接');
    assert.equal(await page.textContent('#me-version'), '版本 1.2.94');
    await screenshot(page, 'program-dark-zh.png');
    await page.click('#theme-btn');
    await page.waitForFunction(() => document.documentElement.classList.contains('light'));
    await page.waitForTimeout(900);
    await screenshot(page, 'program-light-zh.png');
    // the choice is the program's: a reload starts in the light theme
    await page.reload();
    await page.waitForFunction(() => document.documentElement.classList.contains('ready'), null, { timeout: 30000 });
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('light')), true);
    await page.click('#tabbar .tab[data-tab="2"]');
    await page.click('#lang-value');
    await page.locator('.sheet.shown button', { hasText: '한국어' }).click();
    await page.waitForFunction(() => document.documentElement.lang === 'ko');
    await page.click('#tabbar .tab[data-tab="0"]');
    await page.waitForTimeout(500);
    await screenshot(page, 'program-light-ko.png');
    await page.click('#theme-btn');
    await page.waitForFunction(() => !document.documentElement.classList.contains('light'));
    await page.waitForTimeout(900);
    await screenshot(page, 'program-dark-ko.png');
    await page.reload();
    await page.waitForFunction(() => document.documentElement.classList.contains('ready'), null, { timeout: 30000 });
    assert.deepEqual(await page.$$eval('#tabbar .tab', (els) => els.map((e) => e.textContent.trim())), ['홈', '앱', '마이']);
    assert.equal(await page.textContent('#status-pill-text'), '연결 안 됨');
  });
});

test('the saved tab comes back from the program', opts, async () => {
  await withProgram(async (page) => {
    await page.click('#tabbar .tab[data-tab="2"]');
    await page.waitForTimeout(300);
    await page.reload();
    await page.waitForFunction(() => document.documentElement.classList.contains('ready'), null, { timeout: 30000 });
    assert.equal(await page.textContent('#tabbar .tab.active'), '我的');
  });
});

test('connect and disconnect through the tunnel helper', opts, async () => {
  await withProgram(async (page) => {
    await page.click('#connect-btn');
    await page.waitForFunction(() => {
      const s = document.getElementById('status-pill').getAttribute('data-state');
      return s === 'connecting' || s === 'on';
    }, null, { timeout: 10000 });
    await page.waitForFunction(() => document.getElementById('status-pill').getAttribute('data-state') === 'on'
      || document.querySelector('.dialog.shown'), null, { timeout: 120000 });
    const failure = await page.evaluate(() => document.querySelector('.dialog.shown .dialog-msg')?.textContent || '');
    assert.equal(failure, '', 'the tunnel reported an error');
    assert.equal(await page.textContent('#status-pill-text'), '已连接');
    assert.match(await page.textContent('#stat-time'), /^\d\d:\d\d:\d\d$/);
    await screenshot(page, 'program-connected.png');
    await page.click('#connect-btn');
    await page.waitForFunction(() => document.getElementById('status-pill').getAttribute('data-state') === 'off',
      null, { timeout: 60000 });
  });
});

test('connected without the system proxy: the local port, ticking time and the backend traffic it carries', opts, async () => {
  await withProgram(async (page) => {
    const stats = () => page.evaluate(() => ['stat-time', 'stat-up', 'stat-down'].map((id) => document.getElementById(id).textContent));
    assert.deepEqual(await stats(), ['--', '--', '--']);
    await page.click('#tabbar .tab[data-tab="2"]');
    await page.uncheck('#sysproxy-switch');
    await page.click('#tabbar .tab[data-tab="0"]');
    await page.click('#connect-btn');
    await page.waitForFunction(() => document.getElementById('status-pill').getAttribute('data-state') === 'on'
      || document.querySelector('.dialog.shown'), null, { timeout: 120000 });
    assert.equal(await page.$('.dialog.shown'), null, 'the tunnel reported an error');
    assert.deepEqual(await page.evaluate(() => ['conn-title', 'connect-text'].map((id) => document.getElementById(id).textContent)),
      ['连接成功', '断开']);
    const sub = await page.textContent('#conn-sub');
    const port = /^本地代理 127\.0\.0\.1:(\d+)（未设置系统代理）$/.exec(sub)?.[1];
    assert.ok(port, sub);
    const first = await page.textContent('#stat-time');
    assert.match(first, /^00:00:\d\d$/);
    await page.waitForFunction((t) => document.getElementById('stat-time').textContent !== t, first, { timeout: 30000 });
    // the program's own backend requests now pass through the helper's port and are counted
    await page.click('#tabbar .tab[data-tab="2"]');
    await page.click('#update-value');
    await page.waitForFunction(() => document.getElementById('toast').textContent === '已是最新版本', null, { timeout: 30000 });
    await page.waitForFunction(() => !['0 B', '--'].includes(document.getElementById('stat-down').textContent), null, { timeout: 30000 });
    assert.match(await page.textContent('#stat-up'), /^\d+(\.\d)? (B|KB|MB)$/);
    await page.click('.me-row:has-text("更多设置")');
    assert.equal(await page.textContent('.sheet.shown .value-row:has-text("HTTP") .me-row-value'), `127.0.0.1:${port}`);
    await page.click('.sheet.shown .sheet-head .icon-btn');
    await page.click('#tabbar .tab[data-tab="0"]');
    await page.click('#connect-btn');
    await page.waitForFunction(() => document.getElementById('status-pill').getAttribute('data-state') === 'off',
      null, { timeout: 60000 });
    assert.deepEqual(await stats(), ['--', '--', '--']);
    assert.equal(await page.textContent('#conn-sub'), '一键连接，畅享自由网络');
  });
});
