// The line list in its route-service, server and free-node forms.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './lib/browser.mjs';
import { startStaticServer } from './lib/static-server.mjs';
import { fakeConfig, openFakePage, waitReady, calls, emit } from './lib/fake-bridge.mjs';

let browser;
let server;
before(async () => { browser = await launchBrowser(); server = await startStaticServer(); });
after(async () => { await browser?.close(); await server?.close(); });

const base = { state: 'on', region: '', tunnel_mode: 'psiphon', regions: [], sent: 0, received: 0, connected_at: 0,
  http_port: 1, socks_port: 2, proxy_on: false, system_proxy: true, hy2_node: '', hy2_nodes: [], free_node: '', free_nodes: [] };
const sheet = '.sheet.shown';

async function withPage(vpn, fn, setup) {
  const page = await openFakePage(browser, server.url, fakeConfig({ init: { vpn } }));
  try {
    if (setup) await setup(page);
    await waitReady(page);
    await fn(page);
    assert.deepEqual(page.errors, []);
  } finally { await page.closeAll(); }
}
const rowTexts = (page) => page.$$eval('.sheet.shown .me-row', (rs) => rs.map((r) =>
  [r.querySelector('.me-row-title').textContent, !!r.querySelector('use[href="#i-check"]')]));

test('route list: countries from the route host in its order, not-ready mark, hint; choosing switches', async () => {
  let asked = 0;
  await withPage({ ...base, tunnel_mode: 'route', region: 'JP', route_host: 'route.test' }, async (page) => {
    await page.click('#line-card');
    await page.waitForSelector(`${sheet} >> text=出口由 route.test 决定；选“自动”让服务器择优`);
    assert.equal(asked, 1);
    assert.deepEqual(await rowTexts(page), [['自动（服务器决定出口）', false], ['日本', true], ['美国', false]]);
    assert.equal(await page.textContent(`${sheet} .me-row:nth-child(3) .ann-tag`), '未就绪');
    assert.equal(await page.locator(`${sheet} .me-row:nth-child(2) .ann-tag`).count(), 0);
    await page.click(`${sheet} .me-row:nth-child(2)`);
    await page.waitForSelector('.sheet', { state: 'detached' });
    assert.deepEqual((await calls(page, 'SelectRegion')).map((c) => c.args), [['JP']]);
    assert.equal(await page.textContent('#toast'), '已切换到日本，正在重新连接');
  }, (page) => page.route('https://route.test/api/route/info', (r) => {
    asked++;
    r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ countries: [
      { country: 'jp', status: 'connected' }, { country: 'US', status: 'starting' }] }) });
  }));
});

test('route list: empty and failed answers', async () => {
  for (const [body, text] of [['{"countries":[]}', '服务器暂未返回可用线路'], ['not json', '拉取线路失败，请稍后再试']]) {
    await withPage({ ...base, tunnel_mode: 'route', route_host: 'route.test' }, async (page) => {
      await page.click('#line-card');
      await page.waitForSelector(`${sheet} >> text=${text}`);
      assert.equal(await page.locator(`${sheet} .me-row`).count(), 0);
    }, (page) => page.route('https://route.test/**', (r) => r.fulfill({ status: 200, body })));
  }
});

const hy2 = [
  { name: 'Tokyo-1', uri: 'hy2://a', region: 'jp' }, { name: 'Tokyo-2', uri: 'hy2://b', region: 'JP' },
  { name: 'LA', uri: 'hy2://c', region: 'US' }, { name: 'nowhere', uri: 'hy2://d', region: '' },
];

test('server list: grouped by country with counts, expand without choosing, pin a server', async () => {
  await withPage({ ...base, tunnel_mode: 'hysteria2', region: 'JP', hy2_nodes: hy2 }, async (page) => {
    await page.click('#line-card');
    await page.waitForSelector(sheet);
    // sorted by Chinese collation: 美 (mei) before 日 (ri)
    assert.deepEqual(await rowTexts(page), [['自动选择（最快线路）', false], ['美国', false], ['日本', true]]);
    assert.equal(await page.textContent(`${sheet} .country-row[data-code=JP] .me-row-value`), '2 个节点');
    await page.click(`${sheet} .country-row[data-code=JP] .expand`);
    assert.deepEqual(await rowTexts(page), [['自动选择（最快线路）', false], ['美国', false], ['日本', true], ['Tokyo-1', false], ['Tokyo-2', false]]);
    assert.deepEqual(await calls(page, 'SelectRegion'), []);
    await page.click(`${sheet} .node-row >> text=Tokyo-2`);
    await page.waitForSelector('.sheet', { state: 'detached' });
    assert.deepEqual((await calls(page, 'SelectHy2Node')).map((c) => c.args), [['hy2://b']]);
    assert.equal(await page.textContent('#toast'), '已固定到Tokyo-2，正在重新连接');
    assert.equal(await page.textContent('#line-name'), '日本 · Tokyo-2');
  });
});

test('free-node list: disabled nodes left out, latency figures live, vpn events redraw keeping expansion', async () => {
  const free = [{ id: 'n1', name: 'F1', region: 'SG', enabled: true }, { id: 'n2', name: 'F2', region: 'SG' },
    { id: 'n3', name: 'F3', region: 'SG', enabled: false }];
  await withPage({ ...base, tunnel_mode: 'free', free_nodes: free, free_node: 'n2', region: 'SG' }, async (page) => {
    await page.click('#line-card');
    await page.waitForSelector(sheet);
    assert.equal(await page.textContent(`${sheet} .country-row .me-row-value`), '2 个节点');
    await page.click(`${sheet} .country-row .expand`);
    assert.deepEqual(await rowTexts(page), [['自动选择（最快线路）', false], ['新加坡', false], ['F1', false], ['F2', true]]);
    assert.deepEqual(await page.$$eval(`${sheet} .latency`, (l) => l.map((x) => x.textContent)), ['—', '—']);
    await emit(page, 'free-latency', { checking: true, milliseconds: { n1: 41.6, n2: -1 }, network: 'x' });
    assert.deepEqual(await page.$$eval(`${sheet} .latency`, (l) => l.map((x) => x.textContent)), ['42 ms', '—']);
    assert.equal(await page.textContent(`${sheet} .sheet-title .sheet-note`), '正在检测速度');
    await emit(page, 'free-latency', { checking: false, milliseconds: { n1: 41.6 }, network: 'x' });
    assert.equal(await page.textContent(`${sheet} .sheet-title`), '选择线路');
    await emit(page, 'vpn', { ...base, tunnel_mode: 'free', free_nodes: [...free, { id: 'n4', name: 'F4', region: 'sg' }], free_node: 'n1', region: 'SG' });
    assert.deepEqual(await rowTexts(page), [['自动选择（最快线路）', false], ['新加坡', false], ['F1', true], ['F2', false], ['F4', false]]);
    await page.click(`${sheet} .country-row`);
    await page.waitForSelector('.sheet', { state: 'detached' });
    assert.deepEqual((await calls(page, 'SelectRegion')).map((c) => c.args), [['SG']]);
    assert.equal(await page.isVisible('#toast.shown'), false);
    // closed: events no longer touch it
    await emit(page, 'free-latency', { checking: false, milliseconds: {}, network: 'x' });
    assert.ok((await calls(page, 'GetFreeNodeLatency')).length >= 2);
  });
});

test('a server without a name shows its host alone, never its share address', async () => {
  const secret = 's3cret-pass';
  const nameless = [
    { uri: `hysteria2://${secret}@jp1.example.test:443?sni=x#`, region: 'JP' },
    { uri: `anytls://${secret}@[2001:db8::1]:8443/?insecure=0`, region: 'JP' },
    { name: '  ', uri: `hy2://user:${secret}@10.0.0.7:443`, region: 'JP' },
  ];
  await withPage({ ...base, tunnel_mode: 'anytls', region: 'JP', hy2_nodes: nameless }, async (page) => {
    await page.click('#line-card');
    await page.waitForSelector(sheet);
    await page.click(`${sheet} .country-row[data-code=JP] .expand`);
    const titles = await page.$$eval(`${sheet} .node-row .me-row-title`, (l) => l.map((x) => x.textContent));
    assert.deepEqual(titles, ['jp1.example.test', '[2001:db8::1]', '10.0.0.7']);
    await page.click(`${sheet} .node-row >> nth=0`);
    await page.waitForSelector('.sheet', { state: 'detached' });
    assert.equal(await page.textContent('#toast'), '已固定到jp1.example.test，正在重新连接');
    assert.ok(!(await page.evaluate(() => document.body.innerText)).includes(secret));
  });
});

test('free mode without nodes falls back to the region list, which announces the switch', async () => {
  await withPage({ ...base, tunnel_mode: 'free', free_nodes: [], regions: ['JP', 'US'] }, async (page) => {
    await page.click('#line-card');
    await page.waitForSelector(sheet);
    await page.click(`${sheet} .me-row >> text=日本`);
    await page.waitForSelector('.sheet', { state: 'detached' });
    assert.deepEqual((await calls(page, 'SelectRegion')).map((c) => c.args), [['JP']]);
    assert.equal(await page.textContent('#toast'), '已切换到日本，正在重新连接');
  });
});
