// The login gate end to end: a backend that requires an account, a backend that cannot be
// reached, the connect grace through the real tunnel helper, and the launch announcement that
// waits for the sign-in. The steps share one program run and follow each other in order.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { backendRequests, control, sharedProgramRun } from './lib/program.mjs';

const run = sharedProgramRun({
  start: { beforeStart: (p) => control(p, '/control/config', { require_login: true, announcement_popup: 'launch' }) },
  timeout: 180000,
});
const opts = run.opts;
let prog;
let page;
before(async () => {
  ({ prog, page } = await run.ready);
});

const gate = '.gate.shown';
const vpnButton = `${gate} >> text=网络连不上服务器？先连接 VPN 再登录 →`;

// On a timeout the failure says what the gate showed instead and whether the backend saw the
// sign-in at all, so a rare failure on a loaded machine can be told apart from a wrong answer.
async function gateError(text) {
  try {
    await page.waitForFunction((t) => document.querySelector('.gate.shown .form-error')?.textContent === t, text,
      { timeout: 60000 });
  } catch (e) {
    const shown = await page.evaluate(() => {
      const g = document.querySelector('.gate.shown');
      return { error: g?.querySelector('.form-error')?.textContent, busy: g?.querySelector('.btn.primary')?.disabled };
    });
    const seen = (await backendRequests(prog, '/api/v1/auth/login')).length;
    throw new Error(`the gate never showed "${text}": ${JSON.stringify(shown)}, sign-ins the backend saw: ${seen}`,
      { cause: e });
  }
}

async function signInAtGate(name, pass) {
  await page.fill(`${gate} input[type=text]`, name);
  await page.fill(`${gate} input[type=password] >> nth=0`, pass);
  await page.click(`${gate} .btn.primary`);
}

const pillState = () => page.getAttribute('#status-pill', 'data-state');

test('a backend that requires an account closes the app behind the gate; no announcement yet', opts, async () => {
  await page.waitForSelector(gate, { timeout: 30000 });
  assert.equal(await page.textContent(`${gate} .auth-title`), '欢迎回来');
  assert.equal(await page.textContent(`${gate} .auth-sub`), '登录后才能使用Velmo');
  // the announcements are loaded, yet the launch pop-up waits for the sign-in
  await page.waitForSelector('#announce-bar:not([hidden])');
  assert.equal(await page.$('.pop-ann'), null);
  // Escape does not close it
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible(gate), true);
});

test('a wrong password is an answer from the backend: no offer to connect first', opts, async () => {
  await signInAtGate('nobody_here', 'secret1');
  await gateError('用户名或密码错误');
  assert.equal(await page.isVisible(vpnButton), false);
});

test('with the backend unreachable the gate offers to connect first', opts, async () => {
  await prog.stopBackend();
  await signInAtGate('nobody_here', 'secret1');
  await gateError('网络连接失败，请稍后重试');
  await page.waitForSelector(vpnButton);
});

test('the connect grace: the gate opens, the tunnel connects, the program brings the gate back', opts, async () => {
  // the network recovers far enough for the tunnel; the backend answers again
  await prog.startBackend();
  await page.click(vpnButton);
  await page.waitForSelector('.gate', { state: 'detached' });
  await page.waitForFunction(() => document.getElementById('toast').textContent === '请先点击连接，连接成功后再登录');
  assert.equal(await page.textContent('#tabbar .tab.active'), '主页');
  await page.click('#connect-btn');
  await page.waitForFunction(() => document.getElementById('status-pill').getAttribute('data-state') === 'on'
    || document.querySelector('.dialog.shown'), null, { timeout: 120000 });
  assert.equal(await page.evaluate(() => document.querySelector('.dialog.shown .dialog-msg')?.textContent || ''), '',
    'the tunnel reported an error');
  // reaching "on" used the grace up: the "config" event brings the gate back
  await page.waitForSelector(gate, { timeout: 30000 });
  assert.equal(await pillState(), 'on');
});

test('registering through the gate (backend reached through the tunnel) lets the launch announcement show', opts, async () => {
  await page.click(`${gate} .btn.link`);
  assert.equal(await page.textContent(`${gate} .auth-title`), '创建账号');
  await page.fill(`${gate} input[type=text]`, 'gate_user');
  await page.fill(`${gate} input[type=email]`, '');
  await page.fill(`${gate} input[type=password] >> nth=0`, 'secret1');
  await page.fill(`${gate} input[type=password] >> nth=1`, 'secret1');
  await page.click(`${gate} .btn.primary`);
  await page.waitForSelector('.gate', { state: 'detached', timeout: 60000 });
  assert.equal((await backendRequests(prog, '/api/v1/auth/register')).length, 1);
  await page.waitForSelector('.pop-ann.shown');
  assert.equal(await page.textContent('.pop-ann .pop-title'), '线路维护通知');
  await page.locator('.pop-ann .btn.primary', { hasText: '知道了' }).click();
  await page.waitForSelector('.pop-ann', { state: 'detached' });
  // still connected; disconnect before the run ends
  await page.click('#connect-btn');
  await page.waitForFunction(() => document.getElementById('status-pill').getAttribute('data-state') === 'off',
    null, { timeout: 60000 });
  assert.deepEqual(page.errors, []);
});
