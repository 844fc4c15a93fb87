// The "我的" tab: rows, system-proxy switch, upstream, more settings, feedback and about.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './lib/browser.mjs';
import { startStaticServer } from './lib/static-server.mjs';
import { fakeConfig, calls, withFakePage } from './lib/fake-bridge.mjs';

let browser;
let server;
before(async () => { browser = await launchBrowser(); server = await startStaticServer(); });
after(async () => { await browser?.close(); await server?.close(); });

const withPage = (cfg, fn) => withFakePage(browser, server.url, cfg, fn);

const on = { state: 'on', region: 'US', tunnel_mode: 'psiphon', regions: [], sent: 0, received: 0, connected_at: 0,
  http_port: 28080, socks_port: 28081, proxy_on: true, system_proxy: true, hy2_node: '', hy2_nodes: [], free_node: '', free_nodes: [] };
const row = (page, title) => page.locator('#me-rows .me-row', { hasText: title });
const shownSheet = '.sheet.shown';

test('rows, sections, icon colours and values', async () => {
  const cfg = fakeConfig({ init: { tab: 2, upstream: { enabled: true, type: 'socks5', host: '10.0.0.2', port: 1080, username: '', password: '' } } });
  await withPage(cfg, async (page) => {
    const got = await page.$$eval('#me-rows .me-section', (ss) => ss.map((s) => [s.querySelector('.me-section-title').textContent,
      Array.from(s.querySelectorAll('.me-row')).map((r) => [r.querySelector('.me-row-title').firstChild.textContent,
        getComputedStyle(r.querySelector('.row-ic')).backgroundColor])]));
    assert.deepEqual(got, [
      ['连接设置', [['语言', 'rgb(7, 193, 96)'], ['线路选择', 'rgb(108, 123, 255)'], ['设置为系统代理', 'rgb(20, 184, 166)'],
        ['上游代理', 'rgb(59, 164, 246)'], ['更多设置', 'rgb(245, 165, 36)']]],
      ['隐私', [['应用锁', 'rgb(108, 123, 255)'], ['桌面图标', 'rgb(20, 184, 166)'], ['整体隐藏', 'rgb(245, 165, 36)']]],
      ['服务与帮助', [['系统公告', 'rgb(249, 115, 98)'], ['意见反馈', 'rgb(59, 164, 246)'], ['检查更新', 'rgb(34, 197, 94)'],
        ['关于我们', 'rgb(161, 107, 255)']]],
    ]);
    assert.equal(await page.textContent('#upstream-value'), 'SOCKS5 10.0.0.2:1080');
    assert.equal(await page.textContent('#update-value'), 'v1.2.94');
    assert.equal(await page.textContent('#me-version'), '版本 1.2.94');
  });
});

test('the system-proxy switch follows the snapshot and toasts only while connected', async () => {
  const cfg = fakeConfig({ init: { tab: 2, vpn: { ...on, state: 'off', system_proxy: false } } });
  await withPage(cfg, async (page) => {
    assert.equal(await page.isChecked('#sysproxy-switch'), false);
    await page.click('#sysproxy-switch');
    assert.deepEqual((await calls(page, 'SetSystemProxy')).map((c) => c.args), [[true]]);
    assert.equal(await page.isVisible('#toast.shown'), false);
    await page.evaluate((v) => window.__fake.emit('vpn', v), on);
    assert.equal(await page.isChecked('#sysproxy-switch'), true);
    await page.click('#sysproxy-switch');
    assert.equal(await page.textContent('#toast'), '已关闭系统代理');
    await page.evaluate((v) => window.__fake.emit('vpn', v), { ...on, system_proxy: false });
    await page.click('#sysproxy-switch');
    assert.equal(await page.textContent('#toast'), '已设置系统代理');
    assert.deepEqual((await calls(page, 'SetSystemProxy')).map((c) => c.args), [[true], [false], [true]]);
  });
});

test('upstream: dimmed while off, saved with what was typed; errors shown verbatim', async () => {
  const cfg = fakeConfig({ init: { tab: 2, upstream: { enabled: false, type: 'weird', host: '', port: 0, username: '', password: '' } },
    methods: { SetUpstream: { reject: 'upstream: port must be between 1 and 65535' } } });
  await withPage(cfg, async (page) => {
    assert.equal(await page.textContent('#upstream-value'), '未开启');
    await row(page, '上游代理').click();
    await page.waitForSelector(shownSheet);
    assert.equal(await page.textContent(`${shownSheet} .seg-btn.on`), 'HTTP');
    assert.equal(await page.inputValue(`${shownSheet} input[placeholder="端口"]`), '');
    const form = page.locator(`${shownSheet} .upstream-form`);
    assert.equal(await form.evaluate((f) => getComputedStyle(f).opacity), '0.45');
    assert.equal(await form.evaluate((f) => f.inert), true);
    // off: typed values still travel with enabled false
    await form.evaluate((f) => {
      f.inert = false;
      const set = (sel, v) => { const i = f.querySelector(sel); i.value = v; i.dispatchEvent(new Event('input')); };
      set('input[placeholder^="代理服务器地址"]', ' 10.1.2.3 ');
      set('input[placeholder="端口"]', '8x080');
      set('input[placeholder="用户名（选填）"]', ' me ');
      set('input[type=password]', ' pw ');
    });
    await page.click(`${shownSheet} .btn.primary`);
    await page.waitForFunction(() => document.querySelector('.sheet.shown .form-error').textContent ===
      'upstream: port must be between 1 and 65535');
    assert.deepEqual((await calls(page, 'SetUpstream')).map((c) => c.args[0]),
      [{ enabled: false, type: 'http', host: '10.1.2.3', port: 8080, username: 'me', password: ' pw ' }]);
    assert.equal(await page.isVisible(shownSheet), true);
    // on, SOCKS5, accepted while connected
    await page.evaluate(() => window.__fake.setMethod('SetUpstream', { value: null }));
    await page.evaluate((v) => window.__fake.emit('vpn', v), on);
    await page.click(`${shownSheet} #upstream-switch`);
    assert.equal(await form.evaluate((f) => f.inert), false);
    await page.click(`${shownSheet} .seg-btn >> text=SOCKS5`);
    await page.click(`${shownSheet} .btn.primary`);
    await page.waitForSelector('.sheet', { state: 'detached' });
    assert.equal(await page.textContent('#toast'), '已保存，正在用新设置重新连接');
    assert.equal(await page.textContent('#upstream-value'), 'SOCKS5 10.1.2.3:8080');
    assert.deepEqual((await calls(page, 'SetUpstream'))[1].args[0],
      { enabled: true, type: 'socks5', host: '10.1.2.3', port: 8080, username: 'me', password: ' pw ' });
  });
});

test('more settings: switches, a refused auto-start flips back, addresses and copy buttons', async () => {
  const cfg = fakeConfig({ init: { tab: 2, auto_start: false, auto_connect: true },
    methods: { SetAutoStart: { reject: 'cannot write the autostart entry' } } });
  await withPage(cfg, async (page) => {
    await row(page, '更多设置').click();
    await page.waitForSelector(shownSheet);
    assert.equal(await page.textContent(`${shownSheet} label:has(#autostart-switch) small`), '登录 Linux 后在后台启动');
    assert.equal(await page.isChecked('#autoconnect-switch'), true);
    await page.click('#autostart-switch');
    await page.waitForFunction(() => !document.getElementById('autostart-switch').checked);
    assert.equal(await page.textContent('#toast'), '设置失败：cannot write the autostart entry');
    await page.click('#autoconnect-switch');
    assert.deepEqual((await calls(page, 'SetAutoConnect')).map((c) => c.args), [[false]]);
    const values = await page.$$eval(`${shownSheet} .value-row`, (rs) => rs.map((r) =>
      [r.querySelector('.me-row-title').textContent, r.querySelector('.me-row-value').textContent, r.querySelector('button').getAttribute('aria-label')]));
    assert.deepEqual(values, [['HTTP', '127.0.0.1:18080', '复制HTTP'], ['SOCKS5', '127.0.0.1:18081', '复制SOCKS5'],
      ['设备号', 'dev-0001', '复制设备号'], ['系统', 'Debian GNU/Linux 12', '复制系统']]);
    await page.click(`${shownSheet} button[aria-label="复制设备号"]`);
    await page.waitForFunction(() => document.getElementById('toast').textContent === '已复制');
    assert.deepEqual((await calls(page, 'CopyText')).map((c) => c.args), [['dev-0001']]);
    assert.equal(await page.textContent(`${shownSheet} .me-row:has-text("当前协议") .ann-tag`), '由后台下发');
  });
  // connected: the snapshot's ports
  await withPage(fakeConfig({ init: { tab: 2, vpn: on } }), async (page) => {
    await row(page, '更多设置').click();
    await page.waitForSelector(shownSheet);
    assert.deepEqual(await page.$$eval(`${shownSheet} .value-row .me-row-value`, (rs) => rs.slice(0, 2).map((r) => r.textContent)),
      ['127.0.0.1:28080', '127.0.0.1:28081']);
  });
});

test('feedback: counter, empty content refused, sent with version and system; backend error shown', async () => {
  const cfg = fakeConfig({ init: { tab: 2, config: { require_login: false, announcement_popup: 'off', connect_grace: false, kefu_url: ' https://t.example/kefu ' } },
    api: { 'POST /api/v1/feedback': { status: 429, body: { message: '提交太频繁' } } } });
  await withPage(cfg, async (page) => {
    await row(page, '意见反馈').click();
    await page.waitForSelector(shownSheet);
    await page.waitForFunction(() => document.activeElement && document.activeElement.tagName === 'TEXTAREA');
    assert.equal(await page.textContent(`${shownSheet} .counter`), '0/2000');
    assert.equal(await page.getAttribute(`${shownSheet} textarea`, 'maxlength'), '2000');
    await page.fill(`${shownSheet} textarea`, '   ');
    assert.equal(await page.textContent(`${shownSheet} .counter`), '3/2000');
    await page.click(`${shownSheet} >> text=提交反馈`);
    await page.waitForSelector('.dialog.shown');
    assert.equal(await page.textContent('.dialog.shown .dialog-msg'), '请填写反馈内容');
    await page.click('.dialog.shown .btn');
    await page.waitForSelector('.dialog', { state: 'detached' });
    await page.click(`${shownSheet} >> text=联系客服`);
    assert.deepEqual((await calls(page, 'OpenURL')).map((c) => c.args), [['https://t.example/kefu']]);
    await page.fill(`${shownSheet} textarea`, ' 连不上 ');
    await page.fill(`${shownSheet} input`, ' tg:me ');
    await page.click(`${shownSheet} >> text=提交反馈`);
    await page.waitForSelector('.dialog.shown');
    assert.equal(await page.textContent('.dialog.shown .dialog-msg'), '提交太频繁');
    const sent = (await calls(page, 'API')).filter((c) => c.args[1] === '/api/v1/feedback');
    assert.deepEqual(sent.map((c) => [c.args[0], JSON.parse(c.args[2]), c.args[3]]),
      [['POST', { content: '连不上', contact: 'tg:me', app_version: '1.2.94', device: 'Debian GNU/Linux 12' }, true]]);
    await page.click('.dialog.shown .btn');
    await page.waitForSelector('.dialog', { state: 'detached' });
    await page.evaluate(() => window.__fake.setApi('POST /api/v1/feedback', { status: 200, body: { ok: true } }));
    await page.click(`${shownSheet} >> text=提交反馈`);
    await page.waitForSelector('.sheet', { state: 'detached' });
    assert.equal(await page.textContent('.dialog.shown .dialog-msg'), '感谢你的反馈！');
  });
  // no customer-service address: no button
  await withPage(fakeConfig({ init: { tab: 2 } }), async (page) => {
    await row(page, '意见反馈').click();
    await page.waitForSelector(shownSheet);
    assert.equal(await page.locator(`${shownSheet} >> text=联系客服`).count(), 0);
  });
});

test('about: version and device id, copy the id', async () => {
  await withPage(fakeConfig({ init: { tab: 2 } }), async (page) => {
    await row(page, '关于我们').click();
    await page.waitForSelector('.dialog.shown');
    assert.equal(await page.textContent('.dialog.shown .dialog-title'), 'Velmo');
    assert.equal(await page.textContent('.dialog.shown .dialog-msg'),
      'Velmo 是一款永久免费、不限速度的网络加速工具。\n\n版本：1.2.94\n设备号：dev-0001');
    await page.click('.dialog.shown >> text=复制设备号');
    await page.waitForFunction(() => document.getElementById('toast').textContent === '设备号已复制');
    assert.deepEqual((await calls(page, 'CopyText')).map((c) => c.args), [['dev-0001']]);
  });
});
