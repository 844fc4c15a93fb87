// The account sheet: save profile, change password, sign out, delete account, session expiry.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './lib/browser.mjs';
import { startStaticServer } from './lib/static-server.mjs';
import { fakeConfig, openFakePage, waitReady, calls, emit } from './lib/fake-bridge.mjs';

let browser;
let server;
before(async () => { browser = await launchBrowser(); server = await startStaticServer(); });
after(async () => { await browser?.close(); await server?.close(); });

const user = { username: 'bob', nickname: 'Bobby', email: 'bob@example.com', created_at: '2025-01-02T03:04:05Z' };
const sheet = '.sheet.shown';

async function withAccount(api, fn) {
  const cfg = fakeConfig({ init: { user, tab: 2 }, api: { 'GET /api/v1/me': { status: 200, body: user }, ...api } });
  const page = await openFakePage(browser, server.url, cfg);
  try {
    await waitReady(page);
    await page.click('#me-profile .profile-row');
    await page.waitForSelector(sheet);
    await fn(page);
    assert.deepEqual(page.errors, []);
  } finally { await page.closeAll(); }
}

const sent = async (page, path) => (await calls(page, 'API')).filter((c) => c.args[1] === path)
  .map((c) => [c.args[0], c.args[2] ? JSON.parse(c.args[2]) : null, c.args[3]]);
const dialogText = (page) => page.textContent('.dialog.shown .dialog-msg');
async function closeDialog(page) {
  await page.click('.dialog.shown .btn >> nth=-1');
  await page.waitForSelector('.dialog', { state: 'detached' });
}

test('the head, prefilled profile, and saving it (empty nickname refused, failure shown, answer kept)', async () => {
  await withAccount({ 'PATCH /api/v1/me': { status: 409, body: { message: '邮箱已被使用' } } }, async (page) => {
    assert.equal(await page.textContent(`${sheet} .profile-text b`), '@bob');
    assert.equal(await page.textContent(`${sheet} .profile-text small`), '注册于 2025-01-02');
    assert.equal(await page.inputValue(`${sheet} input[placeholder="昵称"]`), 'Bobby');
    assert.equal(await page.inputValue(`${sheet} input[placeholder="邮箱"]`), 'bob@example.com');
    await page.fill(`${sheet} input[placeholder="昵称"]`, '   ');
    await page.click(`${sheet} >> text=保存资料`);
    await page.waitForSelector('.dialog.shown');
    assert.equal(await dialogText(page), '请填写完整');
    await closeDialog(page);
    assert.deepEqual(await sent(page, '/api/v1/me'), [['GET', null, true]]);
    await page.fill(`${sheet} input[placeholder="昵称"]`, ' 小鲍 ');
    await page.fill(`${sheet} input[placeholder="邮箱"]`, ' b2@example.com ');
    await page.click(`${sheet} >> text=保存资料`);
    await page.waitForSelector('.dialog.shown');
    assert.equal(await dialogText(page), '邮箱已被使用');
    await closeDialog(page);
    await page.evaluate((u) => window.__fake.setApi('PATCH /api/v1/me', { status: 200, body: u }),
      { ...user, nickname: '小鲍', email: 'b2@example.com' });
    await page.click(`${sheet} >> text=保存资料`);
    await page.waitForFunction(() => document.getElementById('toast').textContent === '已保存');
    assert.deepEqual((await sent(page, '/api/v1/me')).slice(1),
      [['PATCH', { nickname: '小鲍', email: 'b2@example.com' }, true], ['PATCH', { nickname: '小鲍', email: 'b2@example.com' }, true]]);
    assert.equal(await page.textContent('#me-profile b'), '小鲍');
  });
});

test('an expired session during a save shows no dialog; the session event closes the sheet', async () => {
  await withAccount({ 'PATCH /api/v1/me': { status: 401, body: { error: 'unauthorized' } } }, async (page) => {
    await page.click(`${sheet} >> text=保存资料`);
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.method === 'API' && c.args[0] === 'PATCH'));
    await page.waitForTimeout(300);
    assert.equal(await page.locator('.dialog').count(), 0);
    await emit(page, 'session', null);
    await page.waitForSelector('.sheet', { state: 'detached' });
    assert.equal(await page.textContent('#toast'), '登录已过期，请重新登录');
  });
});

test('changing the password: both fields, 6 to 64 characters, emptied on success', async () => {
  await withAccount({ 'PUT /api/v1/me/password': { status: 200, body: { ok: true } } }, async (page) => {
    const cases = [['', 'abcdef', '请填写完整'], ['old', '', '请填写完整'], ['old', '12345', '密码需为6-64位'], ['old', 'x'.repeat(65), '密码需为6-64位']];
    for (const [o, n, msg] of cases) {
      await page.fill(`${sheet} input[placeholder="当前密码"]`, o);
      await page.fill(`${sheet} input[placeholder="新密码（6-64位）"]`, n);
      await page.click(`${sheet} button >> text=修改密码`);
      await page.waitForSelector('.dialog.shown');
      assert.equal(await dialogText(page), msg, `${o}/${n.length}`);
      await closeDialog(page);
    }
    assert.deepEqual(await sent(page, '/api/v1/me/password'), []);
    await page.fill(`${sheet} input[placeholder="当前密码"]`, ' old ');
    await page.fill(`${sheet} input[placeholder="新密码（6-64位）"]`, ' new-pw ');
    await page.click(`${sheet} button >> text=修改密码`);
    await page.waitForFunction(() => document.getElementById('toast').textContent === '密码已修改');
    assert.deepEqual(await sent(page, '/api/v1/me/password'), [['PUT', { old_password: ' old ', new_password: ' new-pw ' }, true]]);
    assert.equal(await page.inputValue(`${sheet} input[placeholder="当前密码"]`), '');
    assert.equal(await page.inputValue(`${sheet} input[placeholder="新密码（6-64位）"]`), '');
  });
});

test('sign-out asks first and signs out even when the request fails', async () => {
  await withAccount({ 'POST /api/v1/auth/logout': { reject: '网络连接失败，请稍后重试' } }, async (page) => {
    await page.click(`${sheet} >> text=退出登录`);
    await page.waitForSelector('.dialog.shown');
    assert.equal(await dialogText(page), '确定要退出登录吗？');
    await page.click('.dialog.shown .btn >> text=取消');
    await page.waitForSelector('.dialog', { state: 'detached' });
    assert.deepEqual(await sent(page, '/api/v1/auth/logout'), []);
    await page.click(`${sheet} >> text=退出登录`);
    await page.click('.dialog.shown .btn.danger');
    await page.waitForSelector('.sheet', { state: 'detached' });
    assert.equal(await page.textContent('#toast'), '已退出登录');
    assert.equal(await page.textContent('#me-profile b'), '登录你的账户');
    assert.deepEqual(await sent(page, '/api/v1/auth/logout'), [['POST', null, true]]);
  });
});

test('deleting the account: password required, failure shown, success signs out', async () => {
  await withAccount({ 'DELETE /api/v1/me': { status: 403, body: { message: '密码错误' } } }, async (page) => {
    await page.click(`${sheet} >> text=注销账号`);
    await page.waitForSelector('.dialog.shown');
    assert.equal(await page.textContent('.dialog.shown .dialog-title'), '注销账号');
    assert.equal(await dialogText(page), '注销后账号数据将被永久删除且无法恢复。请输入密码确认。');
    await page.click('.dialog.shown .btn.danger');
    await page.waitForFunction(() => document.querySelector('.dialog.shown .dialog-msg')?.textContent === '请填写完整');
    await closeDialog(page);
    await page.click(`${sheet} >> text=注销账号`);
    await page.fill('.dialog.shown input[type=password]', 'wrong');
    await page.click('.dialog.shown .btn.danger');
    await page.waitForFunction(() => document.querySelector('.dialog.shown .dialog-msg')?.textContent === '密码错误');
    await closeDialog(page);
    assert.equal(await page.isVisible(sheet), true);
    await page.evaluate(() => window.__fake.setApi('DELETE /api/v1/me', { status: 200, body: { ok: true } }));
    await page.click(`${sheet} >> text=注销账号`);
    await page.fill('.dialog.shown input[type=password]', 'right1');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.sheet', { state: 'detached' });
    assert.equal(await page.textContent('#toast'), '账号已注销');
    assert.equal(await page.textContent('#me-profile b'), '登录你的账户');
    assert.deepEqual((await sent(page, '/api/v1/me')).filter((c) => c[0] === 'DELETE'),
      [['DELETE', { password: 'wrong' }, true], ['DELETE', { password: 'right1' }, true]]);
  });
});
