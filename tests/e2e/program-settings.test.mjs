// The upstream-proxy form against the program's own validation, and the tunnel helper failing
// under the real program: an upstream proxy that cannot be reached, and a helper that dies.
// The steps share one program run and follow each other in order.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { closedPort, reloadReady, sharedProgramRun } from './lib/program.mjs';

const run = sharedProgramRun({ tab: 2, timeout: 180000 });
const opts = run.opts;
let prog;
let page;
before(async () => {
  ({ prog, page } = await run.ready);
});

const sheet = '.sheet.shown';
const host = `${sheet} input[placeholder="代理服务器地址，例如 192.168.1.10"]`;
const port = `${sheet} input[placeholder="端口"]`;

async function openUpstream() {
  await page.click('#upstream-value');
  await page.waitForFunction(() => document.querySelector('.sheet.shown .sheet-title')?.textContent === '上游代理');
}

async function save() {
  await page.locator(`${sheet} .btn.primary`, { hasText: '保存' }).click();
}

async function waitState(state, ms) {
  await page.waitForFunction((s) => document.getElementById('status-pill').getAttribute('data-state') === s,
    state, { timeout: ms });
}

// Waits for the first dialog and returns its message, closing it.
async function nextDialog(ms) {
  await page.waitForSelector('.dialog.shown', { timeout: ms });
  const [title, msg] = await page.evaluate(() => {
    const d = document.querySelector('.dialog.shown');
    return [d.querySelector('.dialog-title')?.textContent, d.querySelector('.dialog-msg')?.textContent];
  });
  assert.equal(title, '提示');
  await page.locator('.dialog.shown .btn', { hasText: '确定' }).click();
  await page.waitForSelector('.dialog.shown', { state: 'detached' });
  return msg;
}

test('upstream form: the program\'s validation texts are shown verbatim and the sheet stays', opts, async () => {
  await openUpstream();
  assert.equal(await page.getAttribute(`${sheet} .upstream-form`, 'class'), 'upstream-form off');
  await page.check('#upstream-switch');
  await page.locator(`${sheet} .seg-btn`, { hasText: 'SOCKS5' }).click();
  const cases = [
    ['', '1080', '请填写正确的代理服务器地址'],
    ['proxy host', '1080', '请填写正确的代理服务器地址'],
    ['user@10.0.0.1', '1080', '请填写正确的代理服务器地址'],
    ['10.0.0.1', '', '端口需为 1-65535'],
    ['10.0.0.1', '70000', '端口需为 1-65535'],
  ];
  for (const [h, p, text] of cases) {
    await page.fill(host, h);
    await page.fill(port, p);
    await save();
    await page.waitForFunction((t) => document.querySelector('.sheet.shown .form-error')?.textContent === t, text,
      { timeout: 30000 });
    assert.equal(await page.isEnabled(`${sheet} .btn.primary`), true, `${h}:${p}`);
  }
  assert.equal(await page.textContent('#upstream-value'), '未开启');
});

test('with the switch off the typed address is kept by the program, unchecked', opts, async () => {
  await page.uncheck('#upstream-switch');
  await save();
  await page.waitForSelector(sheet, { state: 'detached' });
  assert.equal(await page.textContent('#toast'), '已保存');
  assert.equal(await page.textContent('#upstream-value'), '未开启');
  // the form comes back from the program itself
  await reloadReady(page);
  await openUpstream();
  assert.deepEqual([await page.inputValue(host), await page.inputValue(port), await page.isChecked('#upstream-switch')],
    ['10.0.0.1', '70000', false]);
  assert.equal(await page.getAttribute(`${sheet} .seg-btn.on`, 'data-type'), 'socks5');
});

test('an upstream proxy that cannot be reached: the helper\'s failure shows as a dialog', opts, async () => {
  const dead = await closedPort();
  await page.check('#upstream-switch');
  await page.locator(`${sheet} .seg-btn`, { hasText: 'HTTP' }).click();
  await page.fill(host, '127.0.0.1');
  await page.fill(port, String(dead));
  await save();
  await page.waitForSelector(sheet, { state: 'detached' });
  assert.equal(await page.textContent('#upstream-value'), `HTTP 127.0.0.1:${dead}`);
  await page.click('#tabbar .tab[data-tab="0"]');
  await page.click('#connect-btn');
  assert.equal(await nextDialog(120000), '上游代理连接失败，请检查“上游代理”设置');
  assert.notEqual(await page.getAttribute('#status-pill', 'data-state'), 'on');
  if (await page.getAttribute('#status-pill', 'data-state') !== 'off') await page.click('#connect-btn');
  await waitState('off', 60000);
});

test('a helper that dies while connected: "off" and the program\'s dialog', opts, async () => {
  await page.click('#tabbar .tab[data-tab="2"]');
  await openUpstream();
  await page.uncheck('#upstream-switch');
  await save();
  await page.waitForSelector(sheet, { state: 'detached' });
  assert.equal(await page.textContent('#upstream-value'), '未开启');
  await page.click('#tabbar .tab[data-tab="0"]');
  await page.click('#connect-btn');
  await page.waitForFunction(() => document.getElementById('status-pill').getAttribute('data-state') === 'on'
    || document.querySelector('.dialog.shown'), null, { timeout: 120000 });
  assert.equal(await page.$('.dialog.shown'), null, 'the tunnel reported an error');
  const pids = prog.helperPids();
  assert.equal(pids.length, 1, `one helper runs: ${pids}`);
  process.kill(pids[0], 'SIGKILL');
  const msg = await nextDialog(60000);
  assert.match(msg, /^隧道已断开(，请重新连接|：.+)$/);
  await waitState('off', 30000);
  assert.equal(await page.textContent('#stat-time'), '--');
  assert.deepEqual(page.errors, []);
});
