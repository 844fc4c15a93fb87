// The login gate and the session events as far as the frame handles them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './lib/browser.mjs';
import { startStaticServer } from './lib/static-server.mjs';
import { fakeConfig, calls, emit, withFakePage } from './lib/fake-bridge.mjs';

let browser;
let server;
before(async () => { browser = await launchBrowser(); server = await startStaticServer(); });
after(async () => { await browser?.close(); await server?.close(); });

const required = { require_login: true, announcement_popup: 'off', connect_grace: false, kefu_url: '' };

const withPage = (cfg, fn) => withFakePage(browser, server.url, cfg, fn);

test('a required login opens the gate at ready; an unreachable backend offers connecting first', async () => {
  const cfg = fakeConfig({
    init: { config: required },
    api: { 'POST /api/v1/auth/login': { reject: '网络连接失败，请稍后重试' } },
    methods: { AllowConnectBeforeLogin: { value: { ...required, connect_grace: true } } },
  });
  await withPage(cfg, async (page) => {
    await page.waitForSelector('.gate.shown');
    assert.equal(await page.textContent('.gate .auth-sub'), '登录后才能使用Velmo');
    await page.click('.gate .btn.primary');
    assert.equal(await page.textContent('.gate .form-error'), '请填写完整');
    await page.fill('.gate input[type=text]', ' alice ');
    await page.fill('.gate input[type=password] >> nth=0', 'x');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.gate .form-error').textContent === '网络连接失败，请稍后重试');
    const login = (await calls(page, 'API')).filter((c) => c.args[1] === '/api/v1/auth/login');
    assert.deepEqual(login.map((c) => [c.args[0], JSON.parse(c.args[2]), c.args[3]]),
      [['POST', { username: 'alice', password: 'x' }, false]]);
    await page.click('.gate >> text=网络连不上服务器？先连接 VPN 再登录 →');
    await page.waitForSelector('.gate', { state: 'detached' });
    assert.equal(await page.textContent('#toast'), '请先点击连接，连接成功后再登录');
    // the grace is used up when connected: the program sends the configuration again
    await emit(page, 'login-required', required);
    await page.waitForSelector('.gate.shown');
    await page.waitForFunction(() => document.activeElement && document.activeElement.matches('.gate input[type=text]'));
  });
});

// The gate's own focus (320 ms after it opens) and the tray's "login-required" (100 ms after it)
// come late: typing already in the form stays where it is, or a password's rest would land in
// the name field, in plain sight.
test('a late focus never moves typing out of the gate field the user is in', async () => {
  const cfg = fakeConfig({ init: { config: required } });
  await withPage(cfg, async (page) => {
    await page.waitForSelector('.gate.shown');
    const pass = '.gate input[type=password] >> nth=0';
    await page.focus(pass);
    await page.keyboard.type('secret');
    await page.waitForTimeout(500);
    await emit(page, 'login-required', required);
    await page.waitForTimeout(300);
    await page.keyboard.type('1');
    assert.equal(await page.inputValue(pass), 'secret1');
    assert.equal(await page.inputValue('.gate input[type=text]'), '');
    assert.equal(await page.evaluate(() => document.activeElement.type), 'password');
  });
  // Nothing focused in the form: the first field still gets the focus.
  await withPage(cfg, async (page) => {
    await page.waitForSelector('.gate.shown');
    await page.waitForFunction(() => document.activeElement && document.activeElement.matches('.gate input[type=text]'));
  });
});

test('a wrong password (an HTTP answer) does not offer connecting first; a sign-in closes the gate', async () => {
  const cfg = fakeConfig({
    init: { config: required },
    api: { 'POST /api/v1/auth/login': { status: 401, body: { error: 'bad_credentials', message: '用户名或密码错误' } } },
  });
  await withPage(cfg, async (page) => {
    await page.waitForSelector('.gate.shown');
    await page.fill('.gate input[type=text]', 'alice');
    await page.fill('.gate input[type=password] >> nth=0', 'secret1');
    await page.click('.gate .btn.primary');
    await page.waitForFunction(() => document.querySelector('.gate .form-error').textContent === '用户名或密码错误');
    assert.equal(await page.isVisible('.gate >> text=网络连不上服务器？先连接 VPN 再登录 →'), false);
    await page.evaluate(() => window.__fake.setApi('POST /api/v1/auth/login',
      { status: 200, body: { token: 't', expires_at: '2030-01-01T00:00:00Z', user: { username: 'alice', nickname: '<b>A</b>' } } }));
    await page.click('.gate .btn.primary');
    await page.waitForSelector('.gate', { state: 'detached' });
    assert.equal(await page.textContent('#toast'), '登录成功');
    assert.equal(await page.textContent('#me-profile b'), '<b>A</b>');
  });
});

test('a sign-out from the program while the account sheet is open closes it with a notice', async () => {
  const user = { username: 'bob', nickname: '', email: 'bob@example.com', created_at: '2025-01-02T03:04:05Z' };
  const cfg = fakeConfig({ init: { user, tab: 2 }, api: { 'GET /api/v1/me': { status: 200, body: user } } });
  await withPage(cfg, async (page) => {
    assert.deepEqual((await calls(page, 'API')).filter((c) => c.args[1] === '/api/v1/me').map((c) => c.args[3]), [true]);
    await page.click('#me-profile .profile-row');
    await page.waitForSelector('.sheet.shown');
    assert.equal(await page.textContent('.sheet.shown .sheet-title'), '账号与安全');
    await emit(page, 'session', null);
    await page.waitForSelector('.sheet', { state: 'detached' });
    assert.equal(await page.textContent('#toast'), '登录已过期，请重新登录');
    assert.equal(await page.textContent('#me-profile b'), '登录你的账户');
  });
});
