// Accounts end to end: the page's forms, the real program's session handling and the dev
// backend's accounts. The steps share one program run and follow each other in order.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { backendRequests, control, sharedProgramRun } from './lib/program.mjs';

const run = sharedProgramRun({ tab: 2 });
const opts = run.opts;
let prog;
let page;
before(async () => {
  ({ prog, page } = await run.ready);
});

const sheet = '.sheet.shown';
const form = `${sheet} .auth`;
const errorLine = () => page.textContent(`${form} .form-error`);

async function waitToast(text) {
  await page.waitForFunction((t) => document.getElementById('toast').textContent === t, text, { timeout: 30000 });
}

async function waitErrorLine(text) {
  await page.waitForFunction((t) => document.querySelector('.sheet.shown .auth .form-error')?.textContent === t,
    text, { timeout: 30000 });
}

// The one dialog on top: its title and message; the button named `press` is clicked.
async function dialogSays(press) {
  await page.waitForSelector('.dialog.shown');
  const said = await page.evaluate(() => {
    const d = [...document.querySelectorAll('.dialog.shown')].pop();
    return [d.querySelector('.dialog-title')?.textContent || '', d.querySelector('.dialog-msg')?.textContent || ''];
  });
  await page.locator('.dialog.shown .dialog-btns .btn', { hasText: press }).last().click();
  await page.waitForSelector('.dialog.shown', { state: 'detached' });
  return said;
}

async function fillAuth({ name = '', email, pass = '', pass2 }) {
  await page.fill(`${form} input[type=text]`, name);
  if (email !== undefined) await page.fill(`${form} input[type=email]`, email);
  await page.fill(`${form} input[type=password] >> nth=0`, pass);
  if (pass2 !== undefined) await page.fill(`${form} input[type=password] >> nth=1`, pass2);
}

async function openSignedOut(button) {
  await page.locator('#me-profile .profile-btns .btn', { hasText: button }).click();
  await page.waitForSelector(form);
}

async function signIn(name, pass) {
  await openSignedOut('登录账户');
  await fillAuth({ name, pass });
  await page.click(`${form} .btn.primary`);
}

async function openAccountSheet() {
  await page.click('#me-profile .profile-row');
  await page.waitForFunction(() => document.querySelector('.sheet.shown .sheet-title')?.textContent === '账号与安全');
}

const profile = () => page.evaluate(() => [document.querySelector('#me-profile b')?.textContent,
  document.querySelector('#me-profile small')?.textContent]);

test('registration: every validation text, nothing sent for bad input, then a new account', opts, async () => {
  await openSignedOut('注册账户');
  assert.equal(await page.textContent(`${form} .auth-title`), '创建账号');
  const cases = [
    [{ name: '  ', pass: 'secret1', pass2: 'secret1' }, '请填写完整'],
    [{ name: 'e2e_alice', pass: '', pass2: '' }, '请填写完整'],
    [{ name: 'ab', pass: 'secret1', pass2: 'secret1' }, '用户名需为3-32位字母、数字或下划线'],
    [{ name: 'e2e-alice', pass: 'secret1', pass2: 'secret1' }, '用户名需为3-32位字母、数字或下划线'],
    [{ name: 'e2e_alice', pass: 'x'.repeat(65), pass2: 'x'.repeat(65) }, '密码需为6-64位'],
    [{ name: 'e2e_alice', pass: 'five5', pass2: 'five5' }, '密码需为6-64位'],
    [{ name: 'e2e_alice', pass: 'secret1', pass2: 'secret2' }, '两次输入的密码不一致'],
  ];
  for (const [fields, text] of cases) {
    await fillAuth({ email: '', ...fields });
    await page.click(`${form} .btn.primary`);
    assert.equal(await errorLine(), text, JSON.stringify(fields));
  }
  assert.deepEqual(await backendRequests(prog, '/api/v1/auth/register'), [], 'bad input reached the backend');

  await fillAuth({ name: ' e2e_alice ', email: ' alice@example.com ', pass: 'secret1', pass2: 'secret1' });
  await page.press(`${form} input[type=password] >> nth=1`, 'Enter');
  await waitToast('注册成功');
  await page.waitForSelector(sheet, { state: 'detached' });
  assert.deepEqual(await profile(), ['e2e_alice', 'alice@example.com']);
  const sent = await backendRequests(prog, '/api/v1/auth/register');
  assert.equal(sent.length, 1);
  assert.deepEqual(JSON.parse(sent[0].body), { username: 'e2e_alice', password: 'secret1', email: 'alice@example.com' });
});

test('sign-out asks first, tells the backend and leaves the profile signed out', opts, async () => {
  await openAccountSheet();
  assert.equal(await page.textContent(`${sheet} .profile-row b`), '@e2e_alice');
  assert.match(await page.textContent(`${sheet} .profile-row small`), /^注册于 \d{4}-\d\d-\d\d$/);
  await page.locator(`${sheet} .btn.danger`, { hasText: '退出登录' }).click();
  assert.deepEqual(await dialogSays('取消'), ['退出登录', '确定要退出登录吗？']);
  assert.equal(await page.isVisible(sheet), true, 'cancelling keeps the account sheet');
  await page.locator(`${sheet} .btn.danger`, { hasText: '退出登录' }).click();
  await dialogSays('退出登录');
  await waitToast('已退出登录');
  await page.waitForSelector(sheet, { state: 'detached' });
  assert.deepEqual(await profile(), ['登录你的账户', '登录后管理你的账号']);
  const logout = await backendRequests(prog, '/api/v1/auth/logout');
  assert.equal(logout.length, 1);
  assert.match(logout[0].headers.Authorization || logout[0].headers.authorization || '', /^Bearer \S+/);
});

test('backend refusals show its own texts; a good sign-in signs in', opts, async () => {
  await openSignedOut('注册账户');
  await fillAuth({ name: 'E2E_Alice', email: '', pass: 'secret1', pass2: 'secret1' });
  await page.click(`${form} .btn.primary`);
  await waitErrorLine('用户名已被注册');
  // switching to sign-in clears the line; sign-in applies no length checks, so "x" is sent
  await page.click(`${form} .btn.link`);
  assert.equal(await errorLine(), '');
  assert.equal(await page.textContent(`${form} .auth-title`), '欢迎回来');
  await fillAuth({ name: 'e2e_alice', pass: 'x' });
  await page.click(`${form} .btn.primary`);
  await waitErrorLine('用户名或密码错误');
  assert.equal(await page.isEnabled(`${form} .btn.primary`), true);
  await fillAuth({ name: 'alice@example.com', pass: 'secret1' });
  await page.click(`${form} .btn.primary`);
  await waitToast('登录成功');
  await page.waitForSelector(sheet, { state: 'detached' });
  assert.deepEqual(await profile(), ['e2e_alice', 'alice@example.com']);
});

test('feedback reaches the backend with the signed-in account, the version and the system', opts, async () => {
  await page.locator('.me-row', { hasText: '更多设置' }).click();
  const os = await page.textContent(`${sheet} .value-row:has-text("系统") .me-row-value`);
  assert.notEqual(os, '');
  await page.click(`${sheet} .sheet-head .icon-btn`);
  await page.waitForSelector('.sheet', { state: 'detached' });
  await page.locator('.me-row', { hasText: '意见反馈' }).click();
  await page.waitForFunction(() => document.querySelector('.sheet.shown .sheet-title')?.textContent === '意见反馈');
  const submit = page.locator(`${sheet} .btn.primary`, { hasText: '提交反馈' });
  await page.fill(`${sheet} textarea`, '   ');
  await submit.click();
  assert.deepEqual(await dialogSays('确定'), ['提示', '请填写反馈内容']);
  await page.fill(`${sheet} textarea`, ' 连接很稳定 ');
  assert.equal(await page.textContent(`${sheet} .counter`), '7/2000');
  await page.fill(`${sheet} input[type=text]`, ' tg:@alice ');
  await submit.click();
  assert.deepEqual(await dialogSays('确定'), ['', '感谢你的反馈！']);
  assert.equal(await page.$(sheet), null);
  const stored = await control(prog, '/control/feedback');
  assert.equal(stored.length, 1);
  assert.equal(typeof stored[0].user_id, 'number');
  assert.deepEqual({ ...stored[0], user_id: 0 },
    { user_id: 0, content: '连接很稳定', contact: 'tg:@alice', app_version: '1.2.94', device: os });
});

test('account sheet: profile save and password change, with page and backend errors', opts, async () => {
  await openAccountSheet();
  const [nick, mail] = [`${sheet} input[aria-label="昵称"]`, `${sheet} input[aria-label="邮箱"]`];
  assert.equal(await page.inputValue(nick), 'e2e_alice');
  assert.equal(await page.inputValue(mail), 'alice@example.com');
  const save = page.locator(`${sheet} .btn.primary`, { hasText: '保存资料' });

  await page.fill(nick, '   ');
  await save.click();
  assert.deepEqual(await dialogSays('确定'), ['提示', '请填写完整']);
  await page.fill(nick, '爱丽丝');
  await page.fill(mail, 'not-an-address');
  await save.click();
  assert.deepEqual(await dialogSays('确定'), ['提示', '邮箱格式不正确']);
  await page.fill(mail, ' alice2@example.com ');
  await save.click();
  await waitToast('已保存');
  assert.deepEqual(await profile(), ['爱丽丝', 'alice2@example.com']);

  const [oldPw, newPw] = [`${sheet} input[placeholder="当前密码"]`, `${sheet} input[placeholder="新密码（6-64位）"]`];
  const change = page.locator(`${sheet} .btn.primary`, { hasText: '修改密码' });
  await page.fill(oldPw, 'secret1');
  await change.click();
  assert.deepEqual(await dialogSays('确定'), ['提示', '请填写完整']);
  await page.fill(newPw, 'abc');
  await change.click();
  assert.deepEqual(await dialogSays('确定'), ['提示', '密码需为6-64位']);
  await page.fill(oldPw, 'wrong-one');
  await page.fill(newPw, 'secret2');
  await change.click();
  assert.deepEqual(await dialogSays('确定'), ['提示', '当前密码错误']);
  assert.equal((await backendRequests(prog, '/api/v1/me/password')).length, 1, 'only the checked request was sent');
  await page.fill(oldPw, 'secret1');
  await change.click();
  await waitToast('密码已修改');
  assert.deepEqual([await page.inputValue(oldPw), await page.inputValue(newPw)], ['', '']);
});

test('an expired session closes the open account sheet at the next backend call', opts, async () => {
  await control(prog, '/control/expire-tokens', {});
  await page.fill(`${sheet} input[aria-label="昵称"]`, '爱丽丝二号');
  await page.locator(`${sheet} .btn.primary`, { hasText: '保存资料' }).click();
  await waitToast('登录已过期，请重新登录');
  await page.waitForSelector(sheet, { state: 'detached' });
  assert.equal(await page.$('.dialog'), null, 'the page added no dialog of its own');
  assert.deepEqual(await profile(), ['登录你的账户', '登录后管理你的账号']);
  // the new password is the one that works now
  await signIn('e2e_alice', 'secret2');
  await waitToast('登录成功');
  assert.deepEqual(await profile(), ['爱丽丝', 'alice2@example.com']);
});

test('account deletion asks for the password and ends the account', opts, async () => {
  await openAccountSheet();
  const remove = page.locator(`${sheet} .btn.danger`, { hasText: '注销账号' });
  await remove.click();
  await page.waitForSelector('.dialog.shown .dialog-input input');
  assert.equal(await page.textContent('.dialog.shown .dialog-msg'), '注销后账号数据将被永久删除且无法恢复。请输入密码确认。');
  await page.locator('.dialog.shown .btn.danger', { hasText: '注销账号' }).click();
  assert.deepEqual(await dialogSays('确定'), ['提示', '请填写完整']);
  await remove.click();
  await page.fill('.dialog.shown .dialog-input input', 'secret1');
  await page.locator('.dialog.shown .btn.danger', { hasText: '注销账号' }).click();
  assert.deepEqual(await dialogSays('确定'), ['提示', '密码错误']);
  assert.equal(await page.isVisible(sheet), true, 'a wrong password keeps the session');
  await remove.click();
  await page.fill('.dialog.shown .dialog-input input', 'secret2');
  await page.locator('.dialog.shown .btn.danger', { hasText: '注销账号' }).click();
  await waitToast('账号已注销');
  await page.waitForSelector(sheet, { state: 'detached' });
  assert.deepEqual(await profile(), ['登录你的账户', '登录后管理你的账号']);
  await signIn('e2e_alice', 'secret2');
  await waitErrorLine('用户名或密码错误');
  assert.deepEqual(page.errors, []);
});
