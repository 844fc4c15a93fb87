// The lock as the page shows it: the unlock screen, the calculator cover, the private-browser button.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './lib/browser.mjs';
import { startStaticServer } from './lib/static-server.mjs';
import { fakeConfig, openFakePage, waitReady, calls, emit } from './lib/fake-bridge.mjs';

let browser;
let server;
before(async () => { browser = await launchBrowser(); server = await startStaticServer(); });
after(async () => { await browser?.close(); await server?.close(); });

const PIN = { byArg: { 246810: true }, value: false };

async function withPage(cfg, fn) {
  const page = await openFakePage(browser, server.url, cfg);
  try {
    await fn(page);
    assert.deepEqual(page.errors, []);
  } finally { await page.closeAll(); }
}

test('a locked start shows the unlock screen above the intro; seven digits keep six; a wrong PIN is refused', async () => {
  const cfg = fakeConfig({ init: { lock: { enabled: true, locked: true } }, methods: { VerifyLockPin: PIN } });
  await withPage(cfg, async (page) => {
    await page.waitForFunction(() => document.documentElement.classList.contains('booted'));
    const first = await page.evaluate(() => {
      const s = document.querySelector('#lock-root .pin-screen');
      const r = s.getBoundingClientRect();
      const hit = document.elementFromPoint(r.width / 2, r.height / 2);
      // the intro may already be gone on a slow machine; its layer is below the lock's either way
      const intro = document.getElementById('intro');
      return { screen: !!s, onTop: s.contains(hit), lockZ: getComputedStyle(document.getElementById('lock-root')).zIndex,
        introZ: intro ? getComputedStyle(intro).zIndex : '50' };
    });
    assert.deepEqual(first, { screen: true, onTop: true, lockZ: '60', introZ: '50' });
    await page.keyboard.type('1357913');
    await page.waitForFunction(() => document.querySelector('#lock-root .pin-error').textContent === '密码错误');
    assert.deepEqual((await calls(page, 'VerifyLockPin')).map((c) => c.args), [['135791']]);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#lock-root .pin-screen').count(), 1, 'the unlock screen cannot be cancelled');
    await page.keyboard.type('24681');
    await page.keyboard.press('Backspace');
    await page.keyboard.type('10');
    await page.waitForSelector('#lock-root .pin-screen', { state: 'detached' });
    assert.deepEqual((await calls(page, 'VerifyLockPin')).map((c) => c.args), [['135791'], ['246810']]);
    await waitReady(page);
  });
});

test('the calculator cover: arithmetic, limits, and the PIN unlocks it', async () => {
  const cfg = fakeConfig({ init: { lock: { enabled: true, locked: false } }, methods: { VerifyLockPin: PIN } });
  await withPage(cfg, async (page) => {
    await waitReady(page);
    await emit(page, 'concealment', { enabled: true, locked: true });
    await page.waitForSelector('#calculator-root .calc');
    assert.equal(await page.evaluate(() => document.getElementById('pages').closest('[inert]') !== null), true);
    const press = async (keys) => { for (const k of keys) await page.click(`[aria-label="calc-${k}"]`); };
    const display = () => page.textContent('#calculator-root .calc-display');
    const cases = [
      [['1', '2', '+', '3', '='], '15'],
      [['AC', '5', '÷', '0', '='], '无法计算'],
      [['7'], '7'],
      [['AC', '−', '3', '×', '−', '2'], '−3−2'],
      [['='], '-5'],
      [['AC', '.', '1', '+', '.', '2', '='], '0.3'],
      [['AC', '1', '÷', '3', '='], '0.333333333333'],
      [['AC', '2', '+', '3', '×', '4', '−', '6', '÷', '3', '='], '12'],
      [['AC', '×'], '0'],
      [['AC', '9', '⌫', '⌫'], '0'],
      // what cannot be evaluated
      [['AC', '='], '无法计算'],
      [['AC', '5', '+', '='], '无法计算'],
      [['AC', '1', '.', '='], '无法计算'],
      // left to right within a precedence level
      [['AC', '8', '÷', '2', '÷', '2', '='], '2'],
      [['AC', '2', '−', '3', '−', '4', '='], '-5'],
      // the result's ASCII minus counts as a minus sign
      [['+', '2', '='], '-3'],
      // after a result a digit starts over, an operator continues
      [['AC', '1', '+', '1', '=', '7'], '7'],
      [['AC', '1', '+', '1', '=', '×', '3', '='], '6'],
      // after "无法计算": minus starts a number, plus is ignored, delete empties
      [['AC', '=', '−'], '−'],
      [['AC', '=', '+'], '0'],
      [['AC', '=', '⌫'], '0'],
    ];
    for (const [keys, want] of cases) {
      await press(keys);
      assert.equal(await display(), want, keys.join(' '));
    }
    await press(['AC']);
    for (let i = 0; i < 61; i++) await page.click('[aria-label="calc-8"]');
    assert.equal((await display()).length, 60);
    // six digits that are not the PIN are just a number
    await press(['AC', '1', '1', '1', '1', '1', '1', '=']);
    assert.equal(await display(), '111111');
    await press(['AC', '2', '4', '6', '8', '1', '0', '=']);
    await page.waitForFunction(() => document.getElementById('calculator-root').hidden);
    assert.equal(await page.evaluate(() => document.getElementById('pages').closest('[inert]')), null);
  });
});

test('"无痕" while not connected only shows the toast', async () => {
  await withPage(fakeConfig({ init: { vpn: { state: 'connecting', region: '' } } }), async (page) => {
    await waitReady(page);
    await page.click('#private-btn');
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('shown'));
    assert.equal(await page.textContent('#toast'), '请先成功连接VPN再使用无痕安全浏览器');
    assert.equal((await calls(page, 'OpenPrivateBrowser')).length + (await calls(page, 'PrivateBrowserIntro')).length, 0);
  });
});

test('"无痕" while connected shows the introduction once, then opens the browser directly', async () => {
  const cfg = fakeConfig({ init: { vpn: { state: 'on', region: 'US' } }, methods: { PrivateBrowserIntro: { value: false } } });
  await withPage(cfg, async (page) => {
    await waitReady(page);
    await page.click('#private-btn');
    await page.waitForSelector('.sheet.shown');
    assert.equal(await page.textContent('.sheet.shown .sheet-title'), '无痕安全浏览器');
    await page.click('.sheet.shown .btn.primary');
    await page.waitForSelector('.sheet', { state: 'detached' });
    await page.evaluate(() => window.__fake.setMethod('PrivateBrowserIntro', { value: true }));
    await page.click('#private-btn');
    await page.waitForTimeout(300);
    assert.equal(await page.locator('.sheet').count(), 0);
    assert.equal((await calls(page, 'OpenPrivateBrowser')).length, 2);
  });
});

test('a method the program has not bound answers in the user\'s language, never with the bridge\'s English', async () => {
  for (const [language, want] of [['zh', '该功能暂未开放'], ['ko', '이 기능은 아직 제공되지 않습니다']]) {
    const cfg = fakeConfig({ init: { language, vpn: { state: 'on', region: 'US' } },
      methods: { PrivateBrowserIntro: { reject: 'unknown method: PrivateBrowserIntro' } } });
    await withPage(cfg, async (page) => {
      await waitReady(page);
      await page.click('#private-btn');
      await page.waitForFunction(() => document.getElementById('toast').classList.contains('shown'));
      assert.equal(await page.textContent('#toast'), want, language);
    });
  }
});

test('the picker: a refusal toasts and the mark stays on the chosen tile; while concealed only the toast shows', async () => {
  const cfg = fakeConfig({ init: { tab: 2, disguise: 'notes' },
    methods: { ApplyDisguise: { reject: '设置失败，请重试' }, ConcealmentStatus: { value: { enabled: false, locked: false } } } });
  await withPage(cfg, async (page) => {
    await waitReady(page);
    assert.equal(await page.textContent('#disguise-value'), '备忘录');
    await page.click('#disguise-value');
    await page.waitForSelector('.sheet.shown .disguise-tile.on[data-key="notes"]');
    await page.click('.sheet.shown .disguise-tile[data-key="weather"]');
    await page.waitForFunction(() => document.getElementById('toast').textContent === '设置失败，请重试');
    assert.equal(await page.getAttribute('.sheet.shown .disguise-tile.on', 'data-key'), 'weather');
    assert.equal(await page.textContent('#disguise-value'), '备忘录');
    assert.deepEqual((await calls(page, 'ApplyDisguise')).map((c) => c.args), [['weather']]);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.sheet', { state: 'detached' });
    // a 'concealment' event redraws the rows; the picker then only toasts
    await page.evaluate(() => window.__fake.setMethod('ConcealmentStatus', { value: { enabled: true, locked: false } }));
    await emit(page, 'concealment', { enabled: true, locked: false });
    await page.waitForFunction(() => document.getElementById('conceal-value').textContent === '已开启');
    await page.click('#disguise-value');
    await page.waitForFunction(() => document.getElementById('toast').textContent === '请先关闭整体隐藏，再更改桌面图标');
    assert.equal(await page.locator('.sheet').count(), 0);
  });
});

test('switching the lock off: a failed DisableLock shows nothing and leaves the lock on', async () => {
  const cfg = fakeConfig({ init: { tab: 2, lock: { enabled: true, locked: false } },
    methods: { VerifyLockPin: PIN, DisableLock: { reject: '请先验证应用锁密码' }, LockStatus: { value: { enabled: true, locked: false } },
      ConcealmentStatus: { value: { enabled: false, locked: false } } } });
  await withPage(cfg, async (page) => {
    await waitReady(page);
    assert.equal(await page.textContent('#lock-value'), '已开启');
    await page.click('#lock-value');
    await page.locator('.sheet.shown .me-row', { hasText: '关闭应用锁' }).click();
    await page.waitForSelector('#pin-root .pin-screen');
    await page.keyboard.type('246810');
    await page.waitForSelector('#pin-root .pin-screen', { state: 'detached' });
    assert.equal((await calls(page, 'DisableLock')).length, 1);
    assert.equal(await page.textContent('#lock-value'), '已开启');
    assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('shown')), false);
  });
});
